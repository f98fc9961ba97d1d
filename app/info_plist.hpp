#pragma once

// The installation's Info.plist carries the signing team identifier and the
// app's version. The app only ever needs single string values out of it.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::app {

// The string stored under `key` at the top level of the property list at
// `path` (XML or binary). Absent when the file is missing, unreadable, too
// large, not a dictionary, or the value is not a string.
std::optional<std::string> readPlistString(const std::string& path, const std::string& key);

// The same for the bytes of a property list.
std::optional<std::string> plistString(std::string_view bytes, const std::string& key);

}  // namespace quorvane::app
