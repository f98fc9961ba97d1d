#pragma once

// One way of pointing the system's name resolution at the tunnel. VPNDNS
// picks a backend at run time and keeps what the backend reports in its
// persistent record, so that a later process (the down script, the next
// start-up after a crash) can undo the change with the same backend.

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::helper {

// The resolvers every tunnel uses, in this order.
inline constexpr std::array<std::string_view, 2> tunnelResolvers{"1.1.1.1", "9.9.9.9"};

// A backend could not do what it was asked; the detail is for tests and
// debugging only, VPNDNS turns it into the user's sentence.
class DNSBackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DNSBackend {
public:
    virtual ~DNSBackend() = default;

    // The name under which records of this backend are kept.
    virtual std::string kind() const = 0;

    // Whether an install may use this backend on this machine right now.
    virtual bool available() = 0;

    // Works out the change for `interfaceName` without making it, and
    // returns everything `apply` and `revert` need. `earlier` is the state of
    // an install still in place (null when there is none): what it saved of
    // the system's own settings is carried over, so a second install never
    // mistakes the first one's change for the original.
    virtual nlohmann::json plan(const std::string& interfaceName,
                                const nlohmann::json& earlier) = 0;

    // Makes the planned change.
    virtual void apply(const nlohmann::json& state) = 0;

    // Undoes what `apply` did with this state, as far as it is still in
    // place.
    virtual void revert(const nlohmann::json& state) = 0;
};

}  // namespace quorvane::helper
