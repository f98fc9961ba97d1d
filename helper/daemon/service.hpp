#pragma once

// The one exported object: turns the bytes of one request into one Command,
// runs it on the controller and answers with the bytes of one Reply. It
// holds no state of its own.

#include <string>

#include "core/async/task.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::helper {

inline constexpr const char* invalidRequestMessage = "Invalid app request.";

class Service {
public:
    explicit Service(HelperProtocol& controller) : controller_{controller} {}

    // The encoded Reply; empty for a request at or above the size limit and
    // for a reply that cannot be encoded. Never throws.
    Task<std::string> send(std::string request);

private:
    Task<Reply> answer(const std::string& request);

    HelperProtocol& controller_;
};

}  // namespace quorvane::helper
