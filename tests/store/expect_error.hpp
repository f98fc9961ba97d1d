#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/records/errors.hpp"

namespace quorvane::testing {

// What every check of a path the helper does not trust says.
inline const std::string unsafePath =
    "A VPN storage or executable path has unsafe ownership or permissions.";

// Names a parameterised case after its `name` field.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return info.param.name;
    }
};

// Runs `f` and checks that it fails with a ClientError carrying `message`.
template <class F>
::testing::AssertionResult failsWith(F&& f, const std::string& message) {
    try {
        f();
    } catch (const ClientError& e) {
        if (e.what() == message) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "ClientError \"" << e.what() << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other error \"" << e.what() << "\"";
    }
    return ::testing::AssertionFailure() << "no error";
}

}  // namespace quorvane::testing
