/*
 * Drives LiveTransport through real exchanges with a TLS server on loopback and checks what goes
 * on the wire, which answers are accepted and how each failure is classified. The fixture's send
 * runs one request to its end on a loop of its own and folds the result into an Outcome, which the
 * tests then question. Where a test needs a particular answer, it sets the server's script before
 * it sends. The last test puts APIClient on top of the transport and follows a token from the
 * activation answer into the next request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "core/api/api_client.hpp"
#include "core/api/transport.hpp"
#include "core/records/errors.hpp"
#include "tests/api/fakes.hpp"
#include "tests/api/tls_server.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A directory of its own for each instance, removed with all its contents at the end, so tests
// running side by side do not share files.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvane-api-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer, and path_ may be
        // taken from it only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string writeFile(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is handed on.
    std::ofstream{path} << text;
    return path.string();
}

// How one request ended: response is set on success and error on failure. send waits until one of
// the two is there.
struct Outcome {
    std::optional<HTTPResponse> response;
    std::exception_ptr error;
    Duration took{};
    // From the cancel to the end, when the caller was cancelled.
    std::optional<Duration> afterCancel;

    // `read` of the error it failed with when that is an `E`, else `otherwise`.
    template <class E, class R, class Read>
    R ofError(R otherwise, Read read) const {
        // An exception_ptr can only be examined by rethrowing it. A type derived from E matches
        // too; any other exception, or no error at all, ends in `otherwise`.
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const E& e) {
            return read(e);
        } catch (...) {
        }
        return otherwise;
    }

    // The code of the TransportError it failed with, if it did.
    std::optional<TransportErrorCode> transportCode() const {
        return ofError<TransportError>(std::optional<TransportErrorCode>{},
                                       [](const TransportError& e) { return e.code(); });
    }
    std::string message() const {
        // Empty when the request succeeded, which keeps it usable as the message of any assertion.
        return ofError<std::exception>(std::string{},
                                       [](const std::exception& e) { return e.what(); });
    }
    bool invalidResponse() const {
        // Both the kind and the text have to match, so another ClientError of the same kind does
        // not pass for a refused answer.
        return ofError<ClientError>(false, [](const ClientError& e) {
            return e.kind() == ClientError::Kind::invalid &&
                   std::string(e.what()) == invalidResponseMessage;
        });
    }
};

// Builds a chunked answer whose body has `total` bytes, not counting the framing. For 262,143 that
// is 15 pieces of 16,384 bytes (size line "4000") and a last one of 16,383 ("3fff"); the zero-size
// chunk then ends the body.
std::string chunked(std::size_t total) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    constexpr std::size_t piece = 16'384;
    for (std::size_t sent = 0; sent < total; sent += piece) {
        const std::size_t n = std::min(piece, total - sent);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out += std::string(n, 'x');
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

class LiveTransportTest : public ::testing::Test {
protected:
    LiveTransportTest() {
        // Requests go to loopback only, never through a proxy of the host.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
    }

    // The order of these members matters: the server is built from pki, and caFile is written into
    // dir. The pool comes last and so is destroyed first, which joins its threads while the other
    // members still exist.
    TestPki pki = makeTestPki();
    TlsTestServer server{pki};
    TempDir dir;
    std::string caFile = writeFile(dir.path() / "ca.pem", pki.caPem);
    asio::thread_pool pool{2};

    // Points at the fixture's server with its CA as the trust file. The null at the end means that
    // no ServiceNames helper is used.
    TransportOptions options(TransportLimits limits = {}) {
        return {server.baseURL(), caFile, limits, nullptr};
    }

    // One GET with `limits`, which must time out no sooner than `atLeast`
    // and well before `within`. curl enforces the exchange limit as well,
    // by a clock of its own and to the millisecond, so it may end the
    // exchange a hair before steady_clock has seen the whole limit pass
    // (a rate difference of up to 500 ppm and a rounded millisecond); the
    // slack is far below any other limit that could have ended it early.
    void expectTimedOut(TransportLimits limits, Duration atLeast, Duration within) {
        constexpr Duration otherClocks = 20ms;
        // A limit of 300 ms therefore passes from 280 ms on.
        LiveTransport transport{pool.get_executor(), options(limits)};
        const Outcome outcome = send(transport, "/client/account", "GET");
        EXPECT_EQ(outcome.transportCode(), TransportErrorCode::timedOut) << outcome.message();
        EXPECT_GE(outcome.took, atLeast - otherClocks) << outcome.message();
        EXPECT_LT(outcome.took, within);
    }

    // Sends one request on a loop of its own. With `cancelWhen`, the caller
    // is cancelled as soon as that flag is up (checked every few ms).
    Outcome send(HTTPTransport& transport, std::string path, std::string method,
                 std::optional<std::string> body = std::nullopt,
                 std::optional<std::string> bearer = std::nullopt,
                 const std::atomic<bool>* cancelWhen = nullptr) {
        // The completion handler and the timer both run on the thread that calls send, inside this
        // loop, so the locals they share by reference need no lock.
        asio::io_context io;
        asio::cancellation_signal cancel;
        Outcome outcome;
        const auto began = Steady::now();
        std::optional<Steady::time_point> cancelledAt;
        asio::co_spawn(
            io,
            transport.send(std::move(path), std::move(method), std::move(body), std::move(bearer)),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HTTPResponse r) {
                const auto now = Steady::now();
                // Measured inside the handler, so draining the loop afterwards does not count.
                outcome.took = now - began;
                if (cancelledAt) {
                    outcome.afterCancel = now - *cancelledAt;
                }
                outcome.error = e;
                if (!e) {
                    outcome.response = std::move(r);
                }
            }));
        asio::steady_timer timer{io};
        // A std::function, because the lambda has to call itself to arm the timer again. It is
        // captured by reference and must stay alive until the loop has run dry.
        std::function<void()> watch = [&] {
            timer.expires_after(5ms);
            timer.async_wait([&](boost::system::error_code error) {
                // Ends the polling once the timer is cancelled or the request is over; otherwise
                // the loop would never run out of work.
                if (error || outcome.response || outcome.error) {
                    return;
                }
                if (cancelWhen->load()) {
                    cancelledAt = Steady::now();
                    // A coroutine started by co_spawn reacts only to terminal cancellation by
                    // default, so a weaker type could go unnoticed.
                    cancel.emit(asio::cancellation_type::terminal);
                    return;
                }
                watch();
            });
        };
        if (cancelWhen != nullptr) {
            watch();
        }
        io.run_one();  // the request has started
        // Handlers run one at a time, so that the wait ends as soon as the outcome is filled in.
        while (!outcome.response && !outcome.error) {
            io.run_one();
        }
        // Completes a pending wait with an error at once, and its handler then does not arm the
        // timer again.
        timer.cancel();
        // Nothing may be left on the loop when send returns, since the handlers refer to its
        // locals.
        io.run();  // an abandoned exchange still ends on this loop
        return outcome;
    }
};

TEST_F(LiveTransportTest, SendsExactlyTheListedHeadersInOrder) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::optional<std::string> bearer;
    };
    // Covers each header that depends on the request: a body adds Content-Type and Content-Length,
    // a token adds Authorization.
    const std::vector<Case> cases{
        {"GET", std::nullopt, std::nullopt},
        {"GET", std::nullopt, "token-abc"},
        {"POST", R"({"grant_type":"refresh_token"})", std::nullopt},
        {"POST", R"({"nodeId":"n1"})", "token-abc"},
        {"PATCH", R"({"name":"Office"})", "token-abc"},
        {"DELETE", std::nullopt, "token-abc"},
    };
    LiveTransport transport{pool.get_executor(), options()};
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.method) + (row.body ? " with body" : "") +
                     (row.bearer ? " with bearer" : ""));
        const Outcome outcome = send(transport, "/client/device", row.method, row.body, row.bearer);
        ASSERT_TRUE(outcome.response) << outcome.message();
        // send returns only after the exchange has ended, so the last request recorded belongs to
        // this row.
        const ReceivedRequest received = server.requests().back();
        EXPECT_EQ(received.requestLine, std::string(row.method) + " /api/client/device HTTP/1.1");
        // The whole list is compared, order included, so a header that curl adds by itself, such
        // as Accept, fails the test just as a missing one does.
        std::vector<std::string> expected{"Host: 127.0.0.1:" + std::to_string(server.port()),
                                          "Connection: close", "User-Agent: Quorvane-macOS/0.1.1"};
        if (row.body) {
            expected.emplace_back("Content-Type: application/json");
        }
        if (row.bearer) {
            expected.push_back("Authorization: Bearer " + *row.bearer);
        }
        // Content-Length comes after Authorization, hence a second check for the body instead of
        // one block for both headers.
        if (row.body) {
            expected.push_back("Content-Length: " + std::to_string(row.body->size()));
        }
        EXPECT_EQ(received.headerLines, expected);
        EXPECT_EQ(received.body, row.body.value_or(""));
    }
}

// The helper's own lookup decides where curl connects; TLS still checks the
// name. A name the helper cannot resolve is not handed to the system's
// resolver behind its back.
TEST_F(LiveTransportTest, TheHelpersOwnAddressesAreUsedAndTheNameIsStillVerified) {
    // Time stands still on this clock until advance is called, so the 60-second lifetime cannot
    // run out between the first two requests.
    ManualClock clock;
    std::vector<std::string> asked;
    std::vector<std::string> answer{"127.0.0.1"};
    // The lookup reads `answer` by reference: changing the variable further down changes what the
    // next lookup returns, and `asked` counts how often there was one.
    auto names = std::make_shared<ServiceNames>(
        clock,
        ServiceNamesOptions{
            .tunnelResolvers = {},
            .systemResolvers = [] { return std::vector<std::string>{"192.0.2.53"}; }},
        [&](const std::string& host, const std::vector<std::string>&) {
            asked.push_back(host);
            return NameAnswer{.addresses = answer, .ttl = std::chrono::seconds{60}};
        });
    const std::string named =
        "https://service.quorvane.test:" + std::to_string(server.port()) + "/api";
    LiveTransport transport{pool.get_executor(), {named, caFile, {}, names}};
    server.setScript(TlsTestServer::replying(200, "{}"));
    const Outcome first = send(transport, "/client/account", "GET");
    ASSERT_TRUE(first.response) << first.message();
    const Outcome second = send(transport, "/client/account", "GET");
    ASSERT_TRUE(second.response) << second.message();
    // Two requests but a single lookup: the second request used the kept address.
    EXPECT_EQ(asked, std::vector<std::string>{"service.quorvane.test"}) << "kept for its lifetime";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    const auto& headers = requests[0].headerLines;
    // The Host header carries the name and the port, although the connection went to an address
    // the helper supplied.
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        "Host: service.quorvane.test:" + std::to_string(server.port())),
              headers.end());

    // Past its lifetime a new answer replaces the one curl was given before.
    answer = {"127.0.0.2"};
    // 61 seconds is just past the lifetime of 60, so the next request has to look the name up
    // again.
    clock.advance(std::chrono::seconds{61});
    const Outcome moved = send(transport, "/client/account", "GET");
    // A response here would mean that curl still connected to the earlier 127.0.0.1.
    EXPECT_FALSE(moved.response) << "127.0.0.2 has no server";
    EXPECT_EQ(server.requests().size(), 2U);

    answer.clear();
    auto unknown = std::make_shared<ServiceNames>(
        clock,
        ServiceNamesOptions{
            .tunnelResolvers = {},
            .systemResolvers = [] { return std::vector<std::string>{"192.0.2.53"}; }},
        [&](const std::string&, const std::vector<std::string>&) { return NameAnswer{}; });
    // The system can resolve localhost by itself, which makes a silent fallback visible: the
    // request would find a listening server instead of failing with notConnected.
    LiveTransport nowhere{
        pool.get_executor(),
        {"https://localhost:" + std::to_string(server.port()) + "/api", caFile, {}, unknown}};
    const Outcome refused = send(nowhere, "/client/account", "GET");
    EXPECT_EQ(refused.transportCode(), TransportErrorCode::notConnected) << refused.message();
    EXPECT_EQ(server.requests().size(), 2U) << "localhost was not asked of the system";
}

// Error statuses come back as responses, not exceptions, so what a 401 or a 503 means is left to
// the caller of the transport.
TEST_F(LiveTransportTest, AnyStatusIsAnAnswer) {
    LiveTransport transport{pool.get_executor(), options()};
    for (int status : {200, 204, 401, 403, 409, 500, 503}) {
        SCOPED_TRACE(status);
        // A 204 answer has no body by definition. The other statuses carry their own number in the
        // text, so an answer left over from the previous round would be noticed.
        const std::string body =
            status == 204 ? "" : R"({"error":"status )" + std::to_string(status) + "\"}";
        server.setScript(TlsTestServer::replying(status, body));
        const Outcome outcome = send(transport, "/client/account", "GET");
        ASSERT_TRUE(outcome.response) << outcome.message();
        EXPECT_EQ(outcome.response->status, status);
        EXPECT_EQ(outcome.response->body, body);
    }
}

TEST_F(LiveTransportTest, RetryAfterIsReadInBothItsForms) {
    struct Case {
        const char* name;
        std::string header;
        std::optional<std::chrono::seconds> expected;
    };
    // Only a positive wait is reported. A zero, an unreadable value and a missing header all give
    // the same empty result, so a caller cannot tell them apart.
    const std::vector<Case> cases{
        {"seconds", "Retry-After: 120\r\n", std::chrono::seconds{120}},
        {"none", "", std::nullopt},
        {"zero", "Retry-After: 0\r\n", std::nullopt},
        {"garbage", "Retry-After: soon\r\n", std::nullopt},
        // An HTTP date in the past asks for no wait at all.
        {"past date", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", std::nullopt},
    };
    LiveTransport transport{pool.get_executor(), options()};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Written by hand to place the extra header. Each row brings its own line end, so the
        // empty row leaves no blank line that would end the headers early; the length of 2 is that
        // of "{}".
        const std::string answer = "HTTP/1.1 503 Service Unavailable\r\n" + row.header +
                                   "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
        // The answer is captured by value, because the script is kept by the server beyond this
        // statement.
        server.setScript(
            [answer](TlsTestServer::Session& session, const ReceivedRequest&) -> Task<void> {
                co_await session.write(answer);
            });
        const Outcome outcome = send(transport, "/client/account", "GET");
        ASSERT_TRUE(outcome.response) << outcome.message();
        EXPECT_EQ(outcome.response->status, 503);
        EXPECT_EQ(outcome.response->retryAfter, row.expected);
    }
}

TEST_F(LiveTransportTest, BodiesOf262144BytesOrMoreAreRefused) {
    struct Case {
        const char* name;
        std::string answer;
        bool accepted;
    };
    // One byte below the limit of 262,144, which is 256 * 1024; adding a single "x" reaches it.
    const std::string largest(262'143, 'x');
    // Both framings are tried because they reveal the size differently: a Content-Length announces
    // it before the body, while a chunked body has to be counted as it arrives.
    const std::vector<Case> cases{
        {"262,143 bytes with length", TlsTestServer::answer(200, largest), true},
        {"262,144 bytes with length", TlsTestServer::answer(200, largest + "x"), false},
        {"262,143 bytes chunked", chunked(262'143), true},
        {"262,144 bytes chunked", chunked(262'144), false},
        {"3 MB chunked", chunked(3'000'000), false},
    };
    LiveTransport transport{pool.get_executor(), options()};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Scripts hold copies: the server may still be writing when a case ends.
        server.setScript([answer = row.answer](TlsTestServer::Session& session,
                                               const ReceivedRequest&) -> Task<void> {
            co_await session.write(answer);
        });
        const Outcome outcome = send(transport, "/client/locations", "GET");
        if (row.accepted) {
            ASSERT_TRUE(outcome.response) << outcome.message();
            EXPECT_EQ(outcome.response->body.size(), 262'143u);
        } else {
            // An oversized body is reported as a ClientError for an invalid response, not as a
            // TransportError.
            EXPECT_TRUE(outcome.invalidResponse()) << outcome.message();
        }
    }
}

TEST_F(LiveTransportTest, AnEndlessBodyIsCutOffAtTheLimit) {
    server.setScript([](TlsTestServer::Session& session, const ReceivedRequest&) -> Task<void> {
        co_await session.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // "4000" is hexadecimal for 16,384, the same as 0x4000, so the sixteenth chunk brings the
        // body to 262,144 bytes.
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        // The script has no end of its own, so it is up to the client to break off the exchange.
        for (;;) {
            co_await session.write(chunk);
        }
    });
    LiveTransport transport{pool.get_executor(), options()};
    const Outcome outcome = send(transport, "/client/locations", "GET");
    EXPECT_TRUE(outcome.invalidResponse()) << outcome.message();
    EXPECT_LT(outcome.took, 10s) << "cut off by the size limit, not by a time limit";
}

TEST_F(LiveTransportTest, AnAnswerThatIsNotHTTPIsInvalid) {
    server.setScript([](TlsTestServer::Session& session, const ReceivedRequest&) -> Task<void> {
        co_await session.write("SSH-2.0-Something\r\nnot an answer\r\n\r\n");
    });
    LiveTransport transport{pool.get_executor(), options()};
    const Outcome outcome = send(transport, "/client/account", "GET");
    // The connection itself worked, so the failure is put down to the answer and not to the
    // transport.
    EXPECT_TRUE(outcome.invalidResponse()) << outcome.message();
}

TEST_F(LiveTransportTest, AConnectionClosedWithoutAnswerIsATransportError) {
    // The script returns without writing anything, so the client has sent its request and then
    // sees the connection end.
    server.setScript(
        [](TlsTestServer::Session&, const ReceivedRequest&) -> Task<void> { co_return; });
    LiveTransport transport{pool.get_executor(), options()};
    const Outcome outcome = send(transport, "/client/account", "GET");
    // The connection had been made, which is why the code is not notConnected.
    EXPECT_EQ(outcome.transportCode(), TransportErrorCode::other) << outcome.message();
}

TEST_F(LiveTransportTest, CancellationIsRecognisedInBothForms) {
    // The first form is the transport's own error, the second is what Asio throws when an
    // operation is aborted.
    EXPECT_TRUE(isCancellation(
        std::make_exception_ptr(TransportError(TransportErrorCode::cancelled, "x"))));
    EXPECT_TRUE(isCancellation(
        std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
    // A TransportError alone does not count: its code has to be cancelled.
    EXPECT_FALSE(
        isCancellation(std::make_exception_ptr(TransportError(TransportErrorCode::timedOut, "x"))));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
    // A null pointer stands for "no error". It must be tested for before any rethrow, since
    // rethrowing a null exception_ptr is undefined behaviour.
    EXPECT_FALSE(isCancellation(nullptr));
}

TEST_F(LiveTransportTest, TwoRequestsUseTwoConnectionsAndTheSecondResumesTheTLSSession) {
    // Both requests go through this one transport, so the TLS session has to be kept there while
    // the connections themselves are not.
    LiveTransport transport{pool.get_executor(), options()};
    ASSERT_TRUE(send(transport, "/client/account", "GET").response);
    ASSERT_TRUE(send(transport, "/client/account", "GET").response);
    EXPECT_EQ(server.connections(), 2u);
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    // Different ports on the client's side show two separate TCP connections.
    EXPECT_NE(received[0].peerPort, received[1].peerPort);
    for (const auto& request : received) {
        // Index 1 relies on the fixed header order, in which Host comes first.
        EXPECT_EQ(request.headerLines[1], "Connection: close");
    }
    // The first handshake has no earlier session to resume; only the second can.
    EXPECT_FALSE(received[0].resumedSession);
    EXPECT_TRUE(received[1].resumedSession) << "a full handshake for every request";
}

TEST_F(LiveTransportTest, ARefusedConnectionFailsAtOnceAsNotConnected) {
    std::uint16_t port = 0;
    {
        // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of
        // the block, which leaves a port number on which nobody listens.
        asio::io_context io;
        asio::ip::tcp::acceptor probe{io, {asio::ip::make_address("127.0.0.1"), 0}};
        port = probe.local_endpoint().port();
    }
    LiveTransport transport{
        pool.get_executor(),
        {"https://127.0.0.1:" + std::to_string(port) + "/api", caFile, {}, nullptr}};
    const Outcome outcome = send(transport, "/client/account", "GET", std::nullopt, "token-abc");
    EXPECT_EQ(outcome.transportCode(), TransportErrorCode::notConnected) << outcome.message();
    EXPECT_LT(outcome.took, 10s) << "at once, not after the 15-second silence limit";
    // The bearer token must not turn up in the text of an error.
    EXPECT_EQ(outcome.message().find("token-abc"), std::string::npos);
}

TEST_F(LiveTransportTest, CancellingTheCallerAbandonsTheRequestAtOnce) {
    // Cancelled only once the server holds the request, so the cancel
    // meets a request under way, not one still connecting.
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    // Shared with the script, which runs on the server's side and may still be using the promise
    // when the test body ends.
    auto peerClosed = std::make_shared<std::promise<bool>>();
    server.setScript([arrived, peerClosed](TlsTestServer::Session& session,
                                           const ReceivedRequest&) -> Task<void> {
        *arrived = true;
        // Tells the test whether the client closed the connection within 30 seconds. A promise can
        // be fulfilled only once, so this script suits a single request.
        peerClosed->set_value(co_await session.peerClosedWithin(30s));
    });
    // Without the abandon only the 15-second silence limit would end it.
    LiveTransport transport{pool.get_executor(), options()};
    // send polls the flag every 5 ms and cancels once the script has raised it.
    const Outcome outcome =
        send(transport, "/client/account", "GET", std::nullopt, std::nullopt, arrived.get());
    EXPECT_EQ(outcome.transportCode(), TransportErrorCode::cancelled) << outcome.message();
    EXPECT_TRUE(isCancellation(outcome.error));
    ASSERT_TRUE(outcome.afterCancel);
    // Five seconds leaves room for a slow machine and is still far below the 15 seconds after
    // which silence alone would end the request.
    EXPECT_LT(*outcome.afterCancel, 5s);
    auto closed = peerClosed->get_future();
    // The wait is bounded, so a connection that stays open fails the test here instead of blocking
    // in get below.
    ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(closed.get()) << "the connection is closed, not left hanging";
}

TEST_F(LiveTransportTest, ASilentServerTimesOut) {
    server.setScript([](TlsTestServer::Session& session, const ReceivedRequest&) -> Task<void> {
        co_await session.pause(60s);
    });
    // Only the silence limit is short, so a time-out well before the others
    // and the server's own end can only be that one.
    TransportLimits limits;
    limits.stall = 300ms;
    limits.exchange = 60s;
    // Must end between 280 ms, after the slack, and 20 s, while the exchange limit and the
    // server's pause are both 60 s.
    expectTimedOut(limits, 300ms, 20s);
}

TEST_F(LiveTransportTest, ATricklingServerHitsTheExchangeLimit) {
    server.setScript([](TlsTestServer::Session& session, const ReceivedRequest&) -> Task<void> {
        // Promises 1,000 bytes, but the loop sends at most 600 over about 60 seconds, so the
        // answer can never become complete before the limit.
        co_await session.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 600; ++i) {
            co_await session.pause(100ms);
            co_await session.write("x");
        }
    });
    // A byte every 100 ms never trips the silence limit, so a time-out well
    // before that limit can only be the exchange limit.
    TransportLimits limits;
    limits.stall = 20s;
    limits.exchange = 1500ms;
    // The upper bound of 15 s stays below the silence limit of 20 s; at 1,500 ms only some 15
    // bytes have arrived.
    expectTimedOut(limits, 1500ms, 15s);
}

TEST_F(LiveTransportTest, OnlyTheGivenCAIsTrusted) {
    // A second CA made the same way: well formed, but not the one that signed the server's
    // certificate.
    const TestPki stranger = makeTestPki();
    const std::string otherCA = writeFile(dir.path() / "other.pem", stranger.caPem);
    // An empty entry means no CA file, which leaves the system's store, and the test CA is not in
    // there.
    const std::vector<std::optional<std::string>> trusts{otherCA, std::nullopt};
    for (const auto& trust : trusts) {
        SCOPED_TRACE(trust.value_or("system store"));
        LiveTransport transport{pool.get_executor(), {server.baseURL(), trust, {}, nullptr}};
        const Outcome outcome =
            send(transport, "/client/account", "GET", std::nullopt, "token-abc");
        EXPECT_EQ(outcome.transportCode(), TransportErrorCode::other) << outcome.message();
        EXPECT_EQ(outcome.message().find("token-abc"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty()) << "no request went out over an untrusted connection";
}

TEST_F(LiveTransportTest, PlainHTTPIsNeverUsed) {
    // The port belongs to the running server, so a connection would succeed and be counted. Zero
    // connections therefore shows that the scheme is refused before connecting.
    LiveTransport transport{
        pool.get_executor(),
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/api", caFile, {}, nullptr}};
    const Outcome outcome = send(transport, "/client/account", "GET", std::nullopt, "token-abc");
    EXPECT_EQ(outcome.transportCode(), TransportErrorCode::other) << outcome.message();
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(LiveTransportTest, AHeaderBreakInTheTokenIsNeverSent) {
    LiveTransport transport{pool.get_executor(), options()};
    // The line break would end the Authorization header and turn the rest of the token into a
    // header of its own. The whole request is refused; the token is not trimmed and sent.
    const Outcome outcome =
        send(transport, "/client/account", "GET", std::nullopt, "token\r\nX-Injected: yes");
    EXPECT_EQ(outcome.transportCode(), TransportErrorCode::other) << outcome.message();
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quorvane::test

namespace quorvane::test {
namespace {

// The client and the real transport together: what activation and an
// authorised request put on the wire, and what comes back.
TEST_F(LiveTransportTest, TheClientSpeaksToARealServer) {
    server.setScript([](TlsTestServer::Session& session,
                        const ReceivedRequest& request) -> Task<void> {
        // The trailing space closes the path, so a longer path that merely begins like this one
        // does not match. Any other request gets the account answer.
        if (request.requestLine.starts_with("POST /api/devices/activate ")) {
            co_await session.write(TlsTestServer::answer(
                200, R"({"access_token":"tok-1","refresh_token":"ref-1","expires_in":3600,)"
                     R"("device":{"id":"d1","name":"Office Mac","platform":"macOS"}})"));
        } else {
            co_await session.write(TlsTestServer::answer(
                200,
                R"({"device":{"id":"d1","name":"Office Mac","platform":"macOS"},"active":true})"));
        }
    });
    RealClock clock;
    MemoryIdentityStore store;
    asio::io_context io;
    // Destroyed before the loop: its threads are joined while the loop, on
    // whose strand their last copies of the client's executor live, exists.
    asio::thread_pool curlThreads{1};
    LiveTransport transport{curlThreads.get_executor(), options()};
    APIClient client{store, transport, clock, io.get_executor()};
    // The order is needed: account is an authorised request and uses the token that activate has
    // just received.
    auto flow = [&]() -> Task<Account> {
        co_await client.activate("CODE-1", "Office Mac");
        co_return co_await client.account();
    };
    auto future = asio::co_spawn(io, flow, asio::use_future);
    // Must run before future.get(): no other thread drives this loop, so waiting on the future
    // first would block for good.
    io.run();
    // get also rethrows whatever exception ended the flow.
    EXPECT_TRUE(future.get().active);
    const auto received = server.requests();
    // Two requests exactly: the fresh token was used as it was, with no refresh in between.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(Json::parse(received[0].body)["activationCode"], "CODE-1");
    EXPECT_EQ(received[1].requestLine, "GET /api/client/account HTTP/1.1");
    // A GET has no body headers, so Authorization is the last line. "tok-1" is the access token
    // out of the activation answer.
    EXPECT_EQ(received[1].headerLines.back(), "Authorization: Bearer tok-1");
}

}  // namespace
}  // namespace quorvane::test
