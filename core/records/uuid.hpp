#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// A random (version 4) UUID in canonical upper-case form, 36 characters
// ("8-4-4-4-12"): libuuid's, from the kernel's random source (getrandom).
std::string makeUUID();

// True when `text` has exactly that canonical upper-case form.
bool isCanonicalUUID(std::string_view text);

}  // namespace quorvane
