/*
 * Checks that the makers of EngineEvent set the right kind and that a traffic event keeps received
 * and sent bytes in that order.
 */
#include "core/controller/tunnel_engine.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(EngineEventTest, MakersSetKindAndTotals) {
    const auto traffic = EngineEvent::traffic(300, 80);
    EXPECT_EQ(traffic.kind, EngineEvent::Kind::traffic);
    EXPECT_EQ(traffic.received, 300);
    EXPECT_EQ(traffic.sent, 80);
    EXPECT_EQ(EngineEvent::connected().kind, EngineEvent::Kind::connected);
    EXPECT_EQ(EngineEvent::reconnecting().kind, EngineEvent::Kind::reconnecting);
    EXPECT_EQ(EngineEvent::exited().kind, EngineEvent::Kind::exited);
    // Same kind, other totals: equality has to compare the totals too.
    EXPECT_NE(EngineEvent::traffic(100, 50), traffic);
}

}  // namespace
}  // namespace quorvane
