// Feeds arbitrary answers of the account service to every operation of the
// API client: whatever the bytes and the status, an operation ends in one
// of the client's own errors or a decoded record, never in a crash or a
// hang. The first byte picks the operation, the second the status.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>

#include "core/api/api_client.hpp"
#include "core/api/characters.hpp"
#include "core/records/errors.hpp"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;

class OneIdentity final : public IdentityStore {
public:
    Task<Identity> read() override { co_return identity; }
    Task<void> save(Identity updated) override {
        identity = std::move(updated);
        co_return;
    }
    Identity identity;
};

class SameAnswer final : public HTTPTransport {
public:
    Task<HTTPResponse> send(std::string, std::string, std::optional<std::string>,
                            std::optional<std::string>) override {
        co_return answer;
    }
    HTTPResponse answer;
};

constexpr std::array<std::int64_t, 8> statuses{200, 204, 299, 400, 401, 403, 409, 500};

Task<void> operation(APIClient& client, std::uint8_t which) {
    switch (which % 9) {
        case 0:
            co_await client.account();
            break;
        case 1:
            co_await client.locations();
            break;
        case 2:
            co_await client.connect("n1", false);
            break;
        case 3:
            co_await client.status();
            break;
        case 4:
            co_await client.renew("c-1");
            break;
        case 5:
            co_await client.disconnect("c-1");
            break;
        case 6:
            co_await client.rename("Name");
            break;
        case 7:
            co_await client.deactivate();
            break;
        default:
            co_await client.activate("CODE", "Name");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    (void)characterPrefix(body, 500);
    (void)trimWhitespace(body);

    asio::io_context io;
    ManualClock clock;
    OneIdentity store;
    // Every other input has tokens about to expire, so the refresh decodes too.
    if (data[0] % 9 != 8) {
        store.identity.tokens =
            Tokens{"a", "r", 3600, std::nullopt, clock.now() + (data[0] & 0x80 ? 10s : 1h)};
    }
    SameAnswer transport;
    transport.answer = {body, statuses[data[1] % statuses.size()]};
    APIClient client{store, transport, clock, io.get_executor()};
    auto done = asio::co_spawn(io, operation(client, data[0]), asio::use_future);
    io.run();
    try {
        done.get();
    } catch (const APIError&) {
    } catch (const ClientError&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
