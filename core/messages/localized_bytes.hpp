#pragma once

// Byte counts for the traffic counters: "0 B", "1023 B", "1.5 KB",
// "1024 KB" (the unit is chosen before rounding), in the decimal separator
// of the interface language ("1,5 KB" in German).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::LocalizedBytes {

// Steps of 1024; terabytes are not scaled further ("2048 TB").
inline constexpr std::array<std::string_view, 5> units{"B", "KB", "MB", "GB", "TB"};

// Counts below 1 (negative ones included) give "0 B". `language` is one of
// the interface language codes; an unknown one formats like the root locale.
std::string format(std::int64_t count, std::string_view language);

}  // namespace quorvane::LocalizedBytes
