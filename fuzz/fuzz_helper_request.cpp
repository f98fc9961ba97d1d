// Feeds arbitrary bytes to the helper's request path as a client would send
// them: the frame header and its size gate, then the request service with a
// controller that answers every command. The service must always answer
// exactly once, never throw, and its answer must decode as a Reply (or be
// empty, for a request at or above the size limit).

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/records/errors.hpp"
#include "core/records/frame.hpp"
#include "core/records/json.hpp"
#include "helper/daemon/install_checks.hpp"
#include "helper/daemon/service.hpp"

namespace {

using namespace quorvane;

struct Answering final : HelperProtocol {
    Task<Reply> send(Command command) override {
        Reply reply{.ok = true};
        reply.snapshot.message = command.operation;
        co_return reply;
    }
};

void serviceAnswersOnce(const std::string& request) {
    asio::io_context io;
    Answering controller;
    helper::Service service{controller};
    int answers = 0;
    std::string reply;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            reply = co_await service.send(request);
            ++answers;
        },
        asio::detached);
    io.run();
    if (answers != 1) {
        std::abort();
    }
    if (request.size() >= maxRequestBytes) {
        if (!reply.empty()) {
            std::abort();
        }
        return;
    }
    (void)decode<Reply>(reply);  // throws (and so fails the run) if not a Reply
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // As a framed request: a body is read only below the gate.
    if (size >= frameHeaderBytes) {
        FrameHeader header{};
        std::memcpy(header.data(), data, header.size());
        const auto length = decodeFrameHeader(header);
        if (requestLengthAccepted(length) && size - frameHeaderBytes >= length) {
            serviceAnswersOnce(bytes.substr(frameHeaderBytes, length));
        }
    }
    // As a bare body.
    serviceAnswersOnce(bytes);
    // The installation's own files are decoded from outside bytes too.
    try {
        (void)helper::parseSigningMetadata(bytes);
    } catch (const ClientError&) {
    }
    try {
        (void)helper::parseOwner(bytes, helper::LoginUids{});
    } catch (const ClientError&) {
    }
    return 0;
}
