// The helper's cache of the service's addresses: time to live, where each
// lookup goes while the tunnel is up and while it is not, and what a failed
// lookup leaves. The lookup itself is faked here (the seam); the c-ares one
// runs against a resolver of the test's own in service_names_system_test.

#include "core/api/service_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// names_ is declared last because it takes clock_ and its two callbacks use the other members
// through `this`: members are built in the order of declaration and destroyed in reverse.
class ServiceNamesTest : public ::testing::Test {
protected:
    ManualClock clock_;
    std::vector<std::string> asked_;
    // Counts how often the system's resolvers were read, which shows a read even when no lookup
    // used the result.
    int systemReads_ = 0;
    NameAnswer answer_{.addresses = {"192.0.2.10", "2001:db8::10"}, .ttl = 30s};
    ServiceNames names_{clock_,
                        ServiceNamesOptions{.tunnelResolvers = {"1.1.1.1", "9.9.9.9"},
                                            .systemResolvers =
                                                [this] {
                                                    ++systemReads_;
                                                    return std::vector<std::string>{"10.0.0.53"};
                                                }},
                        [this](const std::string& host, const std::vector<std::string>& servers) {
                            std::string line = host + " @";
                            for (const auto& server : servers) {
                                line += " " + server;
                            }
                            asked_.push_back(line);
                            // Read at the time of the call, so a test decides what the next lookup
                            // yields by assigning answer_ beforehand.
                            return answer_;
                        }};
};

TEST_F(ServiceNamesTest, AnAnswerIsKeptForItsTimeToLiveAndAskedAgainAfter) {
    EXPECT_THAT(names_.resolve("api.example.test"), ElementsAre("192.0.2.10", "2001:db8::10"));
    clock_.advance(29s);
    EXPECT_TRUE(names_.known("api.example.test").fresh);
    EXPECT_EQ(names_.resolve("api.example.test").size(), 2U);
    EXPECT_THAT(asked_, ElementsAre("api.example.test @ 10.0.0.53"));
    // The limit is exact: at 29 s of the 30 the answer is fresh, at 30 s it is due again.
    clock_.advance(1s);
    EXPECT_FALSE(names_.known("api.example.test").fresh);
    answer_.addresses = {"192.0.2.11"};
    EXPECT_THAT(names_.resolve("api.example.test"), ElementsAre("192.0.2.11"));
    EXPECT_EQ(asked_.size(), 2U);
}

TEST_F(ServiceNamesTest, WhileTheTunnelIsUpOnlyItsResolversAreAsked) {
    names_.setTunnelUp(true);
    (void)names_.resolve("api.example.test");
    // One second past the 30 s time to live, so the second resolve has to ask again and shows
    // which servers it picks.
    clock_.advance(31s);
    (void)names_.resolve("api.example.test");
    EXPECT_THAT(asked_, ElementsAre("api.example.test @ 1.1.1.1 9.9.9.9",
                                    "api.example.test @ 1.1.1.1 9.9.9.9"));
    EXPECT_EQ(systemReads_, 0) << "nothing outside the tunnel while it is up";
    names_.setTunnelUp(false);
    clock_.advance(31s);
    (void)names_.resolve("api.example.test");
    EXPECT_EQ(asked_.back(), "api.example.test @ 10.0.0.53");
}

TEST_F(ServiceNamesTest, AFailedLookupLeavesTheLastAnswerAndNothingKnownIsEmpty) {
    // An answer without addresses stands for a failed lookup. With nothing cached the result is
    // empty.
    answer_ = {};
    EXPECT_TRUE(names_.resolve("api.example.test").empty());
    answer_ = NameAnswer{.addresses = {"192.0.2.10"}, .ttl = 5s};
    (void)names_.resolve("api.example.test");
    // An hour is far beyond the 5 s time to live, so the address returned below can only be the
    // old one, kept because the new lookup brought nothing.
    clock_.advance(1h);
    answer_ = {};
    EXPECT_THAT(names_.resolve("api.example.test"), ElementsAre("192.0.2.10"));
    EXPECT_FALSE(names_.known("api.example.test").fresh) << "still due for a new lookup";
}

TEST_F(ServiceNamesTest, ANumericHostIsItsOwnAnswer) {
    EXPECT_THAT(names_.resolve("2001:db8::7"), ElementsAre("2001:db8::7"));
    EXPECT_TRUE(names_.known("192.0.2.7").fresh);
    // Both the IPv6 address passed to resolve() and the IPv4 one passed to known() are handled
    // without a lookup.
    EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace quorvane::test
