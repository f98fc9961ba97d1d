#pragma once

// The seam to the helper's memory of this machine: the account client reads
// its tokens through it, the controller the rest of the Identity. The helper
// keeps it in root-owned files (SecureStore); tests keep it in memory.

#include "core/async/task.hpp"
#include "core/records/identity.hpp"

namespace quorvane {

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
};

}  // namespace quorvane
