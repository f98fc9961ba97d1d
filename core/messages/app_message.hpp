#pragma once

// Turns an error the helper reported (its sentence and code) into the
// message key of the notice the app shows. The app never shows the
// helper's sentence itself; it offers it as copyable details.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::AppMessage {

// The first matching rule decides: the code "REACTIVATE", then keywords of
// the message (case-insensitive), then the code "403", then connectivity
// words, else "error.generic". Never fails.
std::string errorKey(std::optional<std::string_view> message, std::optional<std::string_view> code);

}  // namespace quorvane::AppMessage
