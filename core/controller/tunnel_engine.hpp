#pragma once

// The controller drives a tunnel only through TunnelEngine and learns what
// the tunnel does from EngineEvents. Events never leave the helper process.

#include <cstdint>
#include <functional>

#include "core/async/task.hpp"
#include "core/records/account.hpp"

namespace quorvane {

struct EngineEvent {
    enum class Kind { traffic, connected, reconnecting, exited };

    Kind kind;
    // Running totals for this tunnel since it started (not increments);
    // meaningful for `traffic` only.
    std::int64_t received = 0;
    std::int64_t sent = 0;

    static EngineEvent traffic(std::int64_t bytesReceived, std::int64_t bytesSent) {
        return EngineEvent{Kind::traffic, bytesReceived, bytesSent};
    }
    static EngineEvent connected() { return EngineEvent{Kind::connected}; }
    static EngineEvent reconnecting() { return EngineEvent{Kind::reconnecting}; }
    static EngineEvent exited() { return EngineEvent{Kind::exited}; }

    bool operator==(const EngineEvent&) const = default;
};

class TunnelEngine {
public:
    virtual ~TunnelEngine() = default;

    // Returns once the tunnel for `grant` is established, or throws (a
    // ClientError whose sentence reaches the app). `callback` may be called
    // from any thread, before or after start returns, until stop.
    virtual Task<void> start(VPNConnection grant, std::function<void(EngineEvent)> callback) = 0;

    // Stops whatever runs and returns when it is down. Never fails; safe
    // with no tunnel and safe twice.
    virtual Task<void> stop() = 0;
};

}  // namespace quorvane
