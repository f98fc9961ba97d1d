#include "helper/daemon/service.hpp"

#include <optional>

#include "core/records/frame.hpp"
#include "core/records/json.hpp"

namespace quorvane::helper {

Task<Reply> Service::answer(const std::string& request, PeerIds peer) {
    std::optional<Command> command;
    try {
        command = decode<Command>(request);
    } catch (const std::exception&) {
        // Not JSON, a key missing, a value of the wrong type: all alike.
    }
    if (command) {
        if (const auto found = peerOperations_.find(command->operation);
            found != peerOperations_.end() && peer.pid > 0) {
            co_return co_await found->second(std::move(*command), peer);
        }
        co_return co_await controller_.send(std::move(*command));
    }
    // Named, not a temporary inside the co_await: GCC 12 frees such
    // temporaries twice.
    Command status{.operation = std::string{operations::status}};
    auto current = co_await controller_.send(std::move(status));
    co_return Reply{.ok = false,
                    .snapshot = std::move(current.snapshot),
                    .error = invalidRequestMessage,
                    .code = std::nullopt};
}

// Comparing two replies costs far less than building and writing the JSON
// of one.
const std::string& Service::encoded(Reply reply) {
    if (!last_ || !(last_->reply == reply)) {
        auto bytes = encode(reply);
        last_.emplace(Encoded{std::move(reply), std::move(bytes)});
    }
    return last_->bytes;
}

Task<std::string> Service::send(std::string request, PeerIds peer) {
    if (request.size() >= maxRequestBytes) {
        co_return std::string{};
    }
    try {
        auto reply = co_await answer(request, peer);
        co_return encoded(std::move(reply));
    } catch (const std::exception&) {
        // The controller answers every command itself; should it ever throw,
        // the client still gets its one (empty) reply.
        co_return std::string{};
    }
}

}  // namespace quorvane::helper
