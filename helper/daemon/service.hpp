#pragma once

// The one exported object: turns the bytes of one request into one Command,
// runs it on the controller and answers with the bytes of one Reply. The
// only state it keeps is the last reply it encoded: the app polls the status
// every second and the answer seldom changes between two polls.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/records/protocol.hpp"

namespace quorvane::helper {

inline constexpr const char* invalidRequestMessage = "Invalid app request.";

// Who sent a request, as SO_PEERCRED said when the listener checked it.
struct PeerIds {
    pid_t pid = 0;
    uid_t uid = 0;
};

// Runs on one executor (the listener's): the cache has no lock.
class Service {
public:
    explicit Service(HelperProtocol& controller) : controller_{controller} {}

    // The encoded Reply; empty for a request at or above the size limit and
    // for a reply that cannot be encoded. Never throws. `peer` is the
    // process that sent it, as the socket's credentials say (pid 0: not
    // known).
    Task<std::string> send(std::string request, PeerIds peer = {});

    // Operations about the asking process itself, answered by `answer`
    // with the peer's pid instead of by the controller.
    using PeerOperation = std::function<Task<Reply>(Command, PeerIds)>;
    void answerWithPeer(std::string operation, PeerOperation answer) {
        peerOperations_[std::move(operation)] = std::move(answer);
    }

private:
    struct Encoded {
        Reply reply;
        std::string bytes;
    };

    Task<Reply> answer(const std::string& request, PeerIds peer);
    const std::string& encoded(Reply reply);

    HelperProtocol& controller_;
    std::optional<Encoded> last_;
    std::map<std::string, PeerOperation, std::less<>> peerOperations_;
};

}  // namespace quorvane::helper
