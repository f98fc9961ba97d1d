#pragma once

// The base of every test that changes the resolver for real (root only,
// skipped otherwise): its own mount and network namespaces, `original`
// bind-mounted over /etc/resolv.conf, and a tun0 for the tunnel's name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/dns/support.hpp"

namespace quorvane::testing {

class ResolverFixture : public ::testing::Test {
protected:
    explicit ResolverFixture(std::string originalText) : original(std::move(originalText)) {}

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        ASSERT_EQ(isolateWithResolver(dir.path(), original), "");
        tun.emplace("tun0");
        ASSERT_TRUE(tun->ok());
    }

    // Whether a SetUp that builds on this one may go on.
    bool isolated() const { return !IsSkipped() && !HasFatalFailure(); }

    const std::filesystem::path resolvConf = "/etc/resolv.conf";
    const std::string original;  // the machine's own resolver file, as the test sees it
    TempDir dir;
    std::optional<TunDevice> tun;
};

}  // namespace quorvane::testing
