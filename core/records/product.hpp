#pragma once

// Product-wide constants that never change with a deployment. The hosts the
// product talks to are deployment settings (core/records/settings.hpp).

#include <string_view>

#include "core/records/version.hpp"

namespace quorvane {

struct Product {
    static constexpr std::string_view version = projectVersion;
    static constexpr std::string_view appID = "com.quorvane.mac";
    static constexpr std::string_view helperID = "com.quorvane.mac.helper";
};

}  // namespace quorvane
