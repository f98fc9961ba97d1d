#pragma once

// The seam to the helper's memory of this machine: the account client reads
// its tokens through it, the controller the rest of the Identity. The helper
// keeps it in root-owned files (SecureStore); tests keep it in memory.

#include <optional>
#include <vector>

#include "core/async/task.hpp"
#include "core/records/account.hpp"
#include "core/records/identity.hpp"

namespace quorvane {

// What one helper leaves the next beside the identity: the last account and
// locations the service gave, which a restarted helper shows at once, and
// the grant of the tunnel the user wanted, which brings the tunnel back
// without a request. The grant is a secret and is kept as the tokens are.
struct KeptState {
    std::optional<Account> account{};
    std::vector<Node> nodes{};
    std::optional<VPNConnection> grant{};
    bool operator==(const KeptState&) const = default;
};

// Loads and persists the Identity. Implementations serialise their own
// operations; a read-modify-save sequence as a whole is not atomic. Errors
// carry a user-facing message (ClientError).
class IdentityStore {
public:
    virtual ~IdentityStore() = default;

    // The complete stored identity, tokens included when an activation is
    // stored. On first use creates, persists and returns a fresh one.
    virtual Task<Identity> read() = 0;

    // Persists the whole record; absent tokens delete any stored activation.
    virtual Task<void> save(Identity identity) = 0;

    // The state kept last; empty when nothing was kept. A store that keeps
    // nothing serves a helper that always starts afresh.
    virtual Task<KeptState> readKept() { co_return KeptState{}; }
    // Replaces the kept state.
    virtual Task<void> keep(KeptState /*state*/) { co_return; }
};

}  // namespace quorvane
