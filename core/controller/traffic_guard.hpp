#pragma once

// The controller's view of the kill switch. From the moment a connection
// attempt starts until the user disconnects (or the helper gives up and
// says so), every packet outside the tunnel is dropped; the controller only
// says when, the helper's implementation decides how.

#include "core/async/task.hpp"
#include "core/records/account.hpp"
#include "core/records/protocol.hpp"

namespace quorvane {

class TrafficGuard {
public:
    virtual ~TrafficGuard() = default;

    // Blocks everything outside the tunnel. Without a grant only the
    // account service (and the system resolver, to find it) stays
    // reachable; with one, also the grant's gateway, and DNS goes only to
    // the tunnel's resolvers. Replaces any block in force in one step, and
    // keeps, with it, that the user wants the tunnel to `node`: a helper
    // that ends without a release leaves the block in force and the next
    // one reconnects there. Throws a ClientError carrying the user's
    // sentence when the grant's gateway is unusable or the block cannot be
    // put in place; nothing is changed then.
    virtual Task<void> hold(const Preferences& preferences, const VPNConnection* grant,
                            const std::string& node) = 0;

    // The user no longer wants the tunnel, said before it is taken down, so
    // that a helper ending half-way brings nothing back; the block stays
    // until `release`. Never fails.
    virtual void forget(const Preferences& preferences) = 0;

    // The user no longer wants the tunnel: lifts the block, or keeps the
    // disconnected one when `preferences` ask for lockdown. Never fails.
    virtual Task<void> release(const Preferences& preferences) = 0;

    // The preferences changed while the tunnel is wanted: what takes
    // effect at once (split tunnelling) is applied to the block in force.
    // Throws a ClientError when the rules cannot be changed.
    virtual Task<void> preferencesChanged(const Preferences&) { co_return; }

    // The way out: lifts every block, lockdown included, and forgets the
    // wish, until the next connect or change of preferences. Never fails.
    virtual Task<void> restore() = 0;
};

}  // namespace quorvane
