#pragma once

// Byte counts for the traffic counters: "0 bytes", "1023 bytes", "1.5 kB",
// "1024 kB" (the unit is chosen before rounding), with the number, the
// digits and the unit's name as the interface language writes them (ICU's
// measure units: "1,5 ko" in French, Arabic-Indic digits and Arabic unit
// names in Arabic).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::LocalizedBytes {

// Steps of 1024; terabytes are not scaled further ("2048 TB"). The English
// symbols, used only if ICU cannot format at all.
inline constexpr std::array<std::string_view, 5> units{"B", "KB", "MB", "GB", "TB"};

// Counts below 1 (negative ones included) give "0 B". `language` is one of
// the interface language codes; an unknown one formats like the root locale.
std::string format(std::int64_t count, std::string_view language);

}  // namespace quorvane::LocalizedBytes
