#pragma once

// The one exported object: turns the bytes of one request into one Command,
// runs it on the controller and answers with the bytes of one Reply. The
// only state it keeps is the last reply it encoded: the app polls the status
// every second and the answer seldom changes between two polls.

#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::helper {

inline constexpr const char* invalidRequestMessage = "Invalid app request.";

// Runs on one executor (the listener's): the cache has no lock.
class Service {
public:
    explicit Service(HelperProtocol& controller) : controller_{controller} {}

    // The encoded Reply; empty for a request at or above the size limit and
    // for a reply that cannot be encoded. Never throws.
    Task<std::string> send(std::string request);

private:
    struct Encoded {
        Reply reply;
        std::string bytes;
    };

    Task<Reply> answer(const std::string& request);
    const std::string& encoded(Reply reply);

    HelperProtocol& controller_;
    std::optional<Encoded> last_;
};

}  // namespace quorvane::helper
