#pragma once

// Everything the helper remembers about this machine between runs. Never
// leaves the helper; the app sees only what the controller copies into the
// Snapshot.

#include <chrono>
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/records/account.hpp"
#include "core/records/json.hpp"
#include "core/records/protocol.hpp"
#include "core/records/uuid.hpp"

namespace quorvane {

// A default-constructed Identity is a fresh installation: a new random
// installation id each time.
struct Identity {
    std::string installationId = makeUUID();
    Preferences preferences{};
    // The next activation asks the service to replace the device record an
    // earlier, unfinished one may have left.
    bool needsRecovery = false;
    // The service stopped accepting this computer's sign-in (revoked, or it
    // could not be renewed). Only then is the user told they were signed
    // out: an activation that failed also sets needsRecovery, on a
    // computer that was never signed in.
    bool signedOut = false;
    std::optional<std::string> lastDeviceName{};
    std::optional<Tokens> tokens{};

    // `now` is passed to the Tokens inside (see Tokens::fromJson).
    static Identity fromJson(const Json& json, SystemTime now = std::chrono::system_clock::now());
    Json toJson() const;
    bool operator==(const Identity&) const = default;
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
};

}  // namespace quorvane
