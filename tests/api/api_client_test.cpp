/*
 * Checks what APIClient sends, stores and throws, with scripted answers in place of a network and
 * a clock that is moved by hand. A test puts tokens in the store, queues outcomes by path, starts
 * a call on the fixture's io_context and polls until nothing more can run. Pauses and delayed
 * answers end when the test advances the clock, so exact times can be checked without waiting.
 * Assertions then read the requests the transport recorded and the identity left in the store.
 * gtest builds a new fixture for each test, but rows looped over inside one test share it and have
 * to clear what earlier rows left.
 */
#include "core/api/api_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <future>

#include "core/records/errors.hpp"
#include "core/records/uuid.hpp"
#include "tests/api/fakes.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// The same device as in accountJson, and the one activated() puts in the store, so decoded and
// stored devices can be compared with it.
const Device officeMac{"dev-1", "Office Mac", "macOS"};

std::string tokensJson(const std::string& access, const std::string& refresh,
                       const std::string& deviceId = "dev-1") {
    // The answered device name differs from officeMac's, so a test can tell whether a stored name
    // came from the answer. The 3600 seconds lead to the expiry of clock.now() + 3600s that the
    // store tests expect.
    return Json{{"access_token", access},
                {"refresh_token", refresh},
                {"expires_in", 3600},
                {"device", {{"id", deviceId}, {"name", "Answered Name"}, {"platform", "macOS"}}}}
        .dump();
}

const std::string accountJson =
    R"({"device":{"id":"dev-1","name":"Office Mac","platform":"macOS"},"active":true})";
// Serves connect, status and renew alike, as all three are answered with a connection.
const std::string grantJson = R"({"state":"ready","connectionId":"c-1"})";
// The second node is unavailable, marked as testing and has no address. It shows both that the
// list is not filtered and that a missing address decodes to an empty optional.
const std::string locationsJson =
    R"({"locations":[{"id":"n1","locationId":"l1","name":"Oslo","country":"Norway","countryCode":"NO",)"
    R"("region":"Oslo","hostname":"n1.gw.example","port":1194,"protocol":"udp","available":true,)"
    R"("testing":false,"address":"192.0.2.1"},{"id":"n2","locationId":"l2","name":"Test","country":"Norway",)"
    R"("countryCode":"NO","region":"Oslo","hostname":"n2.gw.example","port":443,"protocol":"tcp",)"
    R"("available":false,"testing":true}]})";

class APIClientTest : public ::testing::Test {
protected:
    // The order of the members matters: transport is built from clock, and client from store,
    // transport, clock and io. Destruction runs in reverse, so the client goes before the things
    // it was given.
    asio::io_context io;
    // Without this guard a poll that finds no work left would stop the io_context, and later polls
    // would return without running anything until a restart.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    ManualClock clock;
    MemoryIdentityStore store;
    ScriptedTransport transport{clock};
    APIClient client{store, transport, clock, io.get_executor()};

    // Stores tokens that expire `left` from now.
    void activated(Duration left) {
        // The expiry is set from `left` alone, whatever the 3600 beside it says. A negative value
        // makes tokens that have already expired.
        store.identity.tokens =
            Tokens{"access-1", "refresh-1", 3600, officeMac, clock.now() + left};
    }

    template <class T>
    std::future<T> start(Task<T> task) {
        // Polling here runs the call up to its first real wait. That is why tests can look at
        // transport.sent right after start(), before any time has passed.
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        io.poll();
        return future;
    }

    // Lets everything that can run run, then expects `future` to be done.
    template <class T>
    T finish(std::future<T>& future) {
        io.poll();
        // The future is tested without waiting, since get() on an unfinished one would block the
        // very thread that has to run io, and the test would hang instead of failing.
        if (future.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "the operation is still waiting";
            throw std::runtime_error("operation still waiting");
        }
        return future.get();
    }

    template <class T>
    T run(Task<T> task) {
        // Suits calls that need no clock time. One that pauses or has a delayed answer needs
        // start(), advance() and finish() instead.
        auto future = start(std::move(task));
        return finish(future);
    }

    // Runs `task`, which must fail with an E, and returns that error.
    template <class E, class T>
    E failure(Task<T> task) {
        auto future = start(std::move(task));
        io.poll();
        if (future.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "the operation is still waiting";
            throw std::runtime_error("operation still waiting");
        }
        // An error derived from E counts as an E. Another exception is reported and thrown on, and
        // success throws too, because there is no E to return and the test cannot go on.
        try {
            future.get();
        } catch (const E& error) {
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "failed with another error: " << other.what();
            throw;
        }
        ADD_FAILURE() << "succeeded";
        throw std::runtime_error("operation succeeded");
    }

    void advance(Duration d) {
        // The poll is handed to the clock so that what wakes also gets to run. Calling
        // clock.advance(d) without it leaves woken work queued, which the test of late cancels
        // relies on.
        clock.advance(d, [&] { io.poll(); });
    }
};

bool isCancelledError(const std::exception_ptr& error) {
    // A call that succeeded hands over a null pointer, which counts as not cancelled and must not
    // reach isCancellation.
    return error && isCancellation(error);
}

// ---- the endpoint table --------------------------------------------------

struct EndpointCase {
    const char* name;
    std::function<Task<void>(APIClient&)> call;
    const char* method;
    const char* path;
    // Empty means that the request must carry no body at all, which is not the same as an empty
    // object.
    std::optional<Json> body;
    std::string answer;
};

// These overloads turn calls with different results into Task<void>, so one table can hold them.
// The task is taken by value to live in the coroutine's frame, and moved because it can be awaited
// once.
Task<void> discard(Task<Account> t) {
    co_await std::move(t);
}
Task<void> discard(Task<std::vector<Node>> t) {
    co_await std::move(t);
}
Task<void> discard(Task<VPNConnection> t) {
    co_await std::move(t);
}

TEST_F(APIClientTest, EachOperationSendsItsRowOfTheEndpointTable) {
    // The rename row expects the spaces around the name to be sent as given; activate, by
    // contrast, trims its name.
    const std::vector<EndpointCase> cases{
        {"account", [](APIClient& c) { return discard(c.account()); }, "GET", "/client/account",
         std::nullopt, accountJson},
        {"locations", [](APIClient& c) { return discard(c.locations()); }, "GET",
         "/client/locations", std::nullopt, locationsJson},
        {"connect", [](APIClient& c) { return discard(c.connect("n1", true)); }, "POST",
         "/client/connect", Json{{"nodeId", "n1"}, {"ipv4Only", true}}, grantJson},
        {"status", [](APIClient& c) { return discard(c.status()); }, "GET", "/client/connection",
         std::nullopt, grantJson},
        {"renew", [](APIClient& c) { return discard(c.renew("c-1")); }, "POST", "/client/renew",
         Json{{"connectionId", "c-1"}}, grantJson},
        {"disconnect", [](APIClient& c) { return c.disconnect("c-1"); }, "POST",
         "/client/disconnect", Json{{"connectionId", "c-1"}}, "{}"},
        {"rename", [](APIClient& c) { return c.rename(" New Name "); }, "PATCH", "/client/device",
         Json{{"name", " New Name "}}, "{}"},
        {"deactivate", [](APIClient& c) { return c.deactivate(); }, "DELETE", "/client/device",
         std::nullopt, "{}"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        transport.sent.clear();
        // An hour left is well above the 60 seconds at which a refresh starts, so the one request
        // counted below is the operation itself.
        activated(1h);
        // Taken after activated(), so the comparison at the end of the row sees just what the
        // operation wrote.
        const Identity before = store.identity;
        transport.on(row.path, reply(200, row.answer));
        run(row.call(client));
        ASSERT_EQ(transport.sent.size(), 1u);
        const SentRequest& sent = transport.sent[0];
        EXPECT_EQ(sent.method, row.method);
        EXPECT_EQ(sent.path, row.path);
        EXPECT_EQ(sent.bearer, std::optional<std::string>("access-1"));
        // This has to stop the test on a mismatch, as the body is dereferenced next.
        ASSERT_EQ(sent.body.has_value(), row.body.has_value());
        if (row.body) {
            Json body = Json::parse(*sent.body);
            // The requestId is new on each connect and cannot stand in the table. Its form is
            // checked, then it is taken out so that the rest can be compared exactly and an
            // unexpected member still fails.
            if (std::string(row.name) == "connect") {
                ASSERT_TRUE(body["requestId"].is_string());
                EXPECT_TRUE(isCanonicalUUID(body["requestId"].get<std::string>()));
                body.erase("requestId");
            }
            EXPECT_EQ(body, *row.body);
        }
        EXPECT_EQ(store.identity, before)
            << "no operation but activation and refresh writes the store";
    }
}

TEST_F(APIClientTest, AnswersAreDecodedIntoTheirRecords) {
    activated(1h);
    transport.on("/client/account", reply(200, accountJson));
    transport.on("/client/locations", reply(200, locationsJson));
    transport.on("/client/connection", reply(200, grantJson));
    const Account account = run(client.account());
    EXPECT_EQ(account.device, officeMac);
    EXPECT_TRUE(account.active);
    const std::vector<Node> nodes = run(client.locations());
    // Stops the test before nodes[1] is read from a shorter list.
    ASSERT_EQ(nodes.size(), 2u) << "the list is passed on unfiltered";
    EXPECT_EQ(nodes[1].id, "n2");
    EXPECT_FALSE(nodes[1].address.has_value());
    const VPNConnection grant = run(client.status());
    EXPECT_EQ(grant.state, "ready");
    EXPECT_EQ(grant.connectionId, std::optional<std::string>("c-1"));
}

TEST_F(APIClientTest, EveryConnectCarriesAFreshRequestId) {
    activated(1h);
    // Outcomes are queued by path and each send uses one up, so two connects need two answers.
    transport.on("/client/connect", reply(200, grantJson));
    transport.on("/client/connect", reply(200, grantJson));
    run(client.connect("n1", false));
    run(client.connect("n1", false));
    ASSERT_EQ(transport.sent.size(), 2u);
    const auto first = Json::parse(*transport.sent[0].body)["requestId"];
    const auto second = Json::parse(*transport.sent[1].body)["requestId"];
    EXPECT_NE(first, second);
    EXPECT_EQ(Json::parse(*transport.sent[0].body)["ipv4Only"], false);
}

TEST_F(APIClientTest, WithoutTokensAuthorisedRequestsFailAsNotActivated) {
    // A GET, a POST and the bare token check stand for the calls that need a sign-in. The store
    // holds no tokens here, and the empty transport.sent shows that the client makes this 401
    // itself.
    const std::vector<std::function<Task<void>(APIClient&)>> calls{
        [](APIClient& c) { return discard(c.account()); },
        [](APIClient& c) { return c.disconnect("c-1"); },
        [](APIClient& c) { return c.ensureAccess(); },
    };
    for (const auto& call : calls) {
        const APIError error = failure<APIError>(call(client));
        EXPECT_EQ(error.status, 401);
        EXPECT_EQ(error.message, APIClient::notActivatedMessage);
        EXPECT_TRUE(error.authenticationLost);
    }
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(APIClientTest, DisconnectGoesOutAtOnceWithAnExpiredToken) {
    // Other calls refresh a token this old first. Disconnect skips that and goes out with the
    // expired token, so the first and only request must be the disconnect.
    activated(-1h);
    transport.on("/client/disconnect", reply(200, "{}"));
    run(client.disconnect("c-1"));
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].path, "/client/disconnect");
    EXPECT_EQ(transport.sent[0].bearer, std::optional<std::string>("access-1"));
}

TEST_F(APIClientTest, EmptyAnswersNeedSomeJson) {
    struct Case {
        const char* body;
        bool decodes;
    };
    // Any valid JSON will do, whatever its type, even null. An empty body is not JSON and fails,
    // although the status is 204.
    const std::vector<Case> bodies{{"", false},  {"not json", false}, {"{}", true},
                                   {"[]", true}, {"3", true},         {"null", true}};
    const std::vector<std::pair<const char*, std::function<Task<void>(APIClient&)>>> calls{
        {"/client/device", [](APIClient& c) { return c.rename("Name"); }},
        {"/client/disconnect", [](APIClient& c) { return c.disconnect("c-1"); }},
        {"/client/device", [](APIClient& c) { return c.deactivate(); }},
    };
    // One set of tokens is enough for all 18 combinations, since neither a deactivate nor an
    // answer that fails to decode removes them from the store.
    activated(1h);
    for (const auto& [path, call] : calls) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(std::string(path) + " answered '" + body.body + "'");
            transport.on(path, reply(204, body.body));
            if (body.decodes) {
                run(call(client));
            } else {
                failure<DecodingError>(call(client));
            }
        }
    }
}

TEST_F(APIClientTest, A2xxAnswerThatDoesNotDecodeFailsWithTheDecodingError) {
    activated(1h);
    // The status is a success, but the required device is missing, and the error's key must name
    // that member.
    transport.on("/client/account", reply(200, R"({"active":true})"));
    const DecodingError error = failure<DecodingError>(client.account());
    EXPECT_EQ(error.key(), "device");
}

// ---- status and error messages -------------------------------------------

TEST_F(APIClientTest, RefusalsCarryTheStatusAndTheServiceMessage) {
    activated(1h);
    // A 403 refuses this request but leaves the sign-in standing. The 401 further down, sent in
    // reply to a bearer token, is what marks it as lost.
    transport.on("/client/account", reply(403, R"({"error":"Your plan has ended."})"));
    APIError error = failure<APIError>(client.account());
    EXPECT_EQ(error.status, 403);
    EXPECT_EQ(error.message, "Your plan has ended.");
    EXPECT_FALSE(error.authenticationLost);

    transport.on("/client/account", reply(401, R"({"error":"Signed out."})"));
    error = failure<APIError>(client.account());
    EXPECT_EQ(error.status, 401);
    EXPECT_TRUE(error.authenticationLost) << "a 401 to a request with bearer";
}

TEST_F(APIClientTest, A401WithoutBearerIsNotALostSignIn) {
    // Activation sends no bearer token, so this 401 speaks of the code and not of a sign-in that
    // could be lost.
    transport.on("/devices/activate", reply(401, R"({"error":"Unknown code."})"));
    const APIError error = failure<APIError>(client.activate("CODE", "Office Mac"));
    EXPECT_EQ(error.status, 401);
    EXPECT_EQ(error.message, "Unknown code.");
    EXPECT_FALSE(error.authenticationLost);
}

TEST_F(APIClientTest, ErrorMessagesComeFromAStringErrorMemberCutTo500Characters) {
    const std::string combining = "e\xCC\x81";  // one character, two code points
    // 600 characters of three bytes each come to 1200 code points and 1800 bytes. The cut must
    // keep 500 characters, which is 1000 code points or 1500 bytes; counting code points or bytes
    // would keep far less.
    std::string manyCombining;
    for (int i = 0; i < 600; ++i) {
        manyCombining += combining;
    }
    std::string first500Combining;
    for (int i = 0; i < 500; ++i) {
        first500Combining += combining;
    }
    struct Case {
        std::string body;
        std::string message;
    };
    const std::string fallback = APIClient::requestFailedMessage;
    // The fallback is for bodies without a string in "error", including JSON that is not an
    // object. An empty string is still a string and is kept as the message. 700 letters are cut to
    // 500, and exactly 500 stay whole.
    const std::vector<Case> cases{
        {"<html>Bad gateway</html>", fallback},
        {"", fallback},
        {R"({"error":42})", fallback},
        {R"({"error":{"text":"x"}})", fallback},
        {R"({"message":"Nope."})", fallback},
        {R"(["error"])", fallback},
        {R"("error")", fallback},
        {R"({"error":"Try later."})", "Try later."},
        {R"({"error":""})", ""},
        {Json{{"error", std::string(700, 'a')}}.dump(), std::string(500, 'a')},
        {Json{{"error", std::string(500, 'b')}}.dump(), std::string(500, 'b')},
        {Json{{"error", manyCombining}}.dump(), first500Combining},
    };
    activated(1h);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.body.substr(0, 40));
        // One answer per row is enough: a 502 is an answer, and a GET is repeated only when none
        // came.
        transport.on("/client/account", reply(502, row.body));
        const APIError error = failure<APIError>(client.account());
        EXPECT_EQ(error.status, 502);
        EXPECT_EQ(error.message, row.message);
        EXPECT_STREQ(error.what(), row.message.c_str());
    }
}

// ---- the one repeat of a GET ---------------------------------------------

TEST_F(APIClientTest, AGetWithoutAnswerIsSentOnceMoreHalfASecondLater) {
    activated(1h);
    transport.on("/client/account", fail(TransportErrorCode::timedOut));
    transport.on("/client/account", reply(200, accountJson));
    const SystemTime began = clock.now();
    auto future = start(client.account());
    ASSERT_EQ(transport.sent.size(), 1u);
    // The two steps pin the pause from both sides: nothing more is sent after 499 ms, and the
    // repeat goes out at exactly 500 ms.
    advance(499ms);
    EXPECT_EQ(transport.sent.size(), 1u);
    advance(1ms);
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(transport.sent[1].at - began, 500ms);
    EXPECT_EQ(transport.sent[1].bearer, transport.sent[0].bearer);
    EXPECT_EQ(finish(future).device, officeMac);
}

TEST_F(APIClientTest, WhichFailuresAreRepeated) {
    struct Case {
        const char* name;
        std::function<Task<void>(APIClient&)> call;
        const char* path;
        TransportErrorCode code;
        // Two sends mean that the failure was repeated, one that it ended the call at once.
        std::size_t sends;
    };
    const std::vector<Case> cases{
        {"GET timed out", [](APIClient& c) { return discard(c.account()); }, "/client/account",
         TransportErrorCode::timedOut, 2},
        {"GET not connected", [](APIClient& c) { return discard(c.locations()); },
         "/client/locations", TransportErrorCode::notConnected, 2},
        {"GET other", [](APIClient& c) { return discard(c.status()); }, "/client/connection",
         TransportErrorCode::other, 2},
        {"GET cancelled", [](APIClient& c) { return discard(c.account()); }, "/client/account",
         TransportErrorCode::cancelled, 1},
        {"POST timed out", [](APIClient& c) { return discard(c.connect("n1", false)); },
         "/client/connect", TransportErrorCode::timedOut, 1},
        {"PATCH timed out", [](APIClient& c) { return c.rename("Name"); }, "/client/device",
         TransportErrorCode::timedOut, 1},
        {"DELETE timed out", [](APIClient& c) { return c.deactivate(); }, "/client/device",
         TransportErrorCode::timedOut, 1},
    };
    activated(1h);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        transport.sent.clear();
        // The second outcome fails too and stands: there is no third send.
        transport.on(row.path, fail(row.code));
        // Where the first failure has another code, the code that surfaces tells which send it
        // came from. In the "GET not connected" row both are alike, and just the number of sends
        // shows the repeat.
        transport.on(row.path, fail(TransportErrorCode::notConnected));
        // Not meant to be reached. A third send would succeed on it and be reported below as a
        // success.
        transport.on(row.path, reply(200, "{}"));
        auto future = start(row.call(client));
        // Long enough for the half-second pause to end and for the repeat to be sent and fail.
        advance(1s);
        try {
            finish(future);
            ADD_FAILURE() << "succeeded";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code(), row.sends == 2 ? TransportErrorCode::notConnected : row.code);
        }
        EXPECT_EQ(transport.sent.size(), row.sends);
        // A row with one send leaves two outcomes queued. They must go before the next row, since
        // several rows share a path.
        transport.reset();
    }
}

TEST_F(APIClientTest, CancellingDuringTheRepeatPauseEndsTheCall) {
    activated(1h);
    transport.on("/client/account", fail(TransportErrorCode::timedOut));
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool done = false;
    // Spawned by hand instead of through start(), because a cancel reaches the call through the
    // slot bound to its completion handler.
    asio::co_spawn(io, client.account(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Account) {
                       outcome = e;
                       done = true;
                   }));
    // Runs the first send and its failure, which leaves the call in the pause before the repeat.
    // The cancel thus arrives with no request under way.
    io.poll();
    ASSERT_EQ(transport.sent.size(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(done);
    EXPECT_TRUE(isCancelledError(outcome));
    // Goes past the 500 ms at which the repeat would have been sent.
    advance(1s);
    EXPECT_EQ(transport.sent.size(), 1u);
}

// A cancel reaches the request on the client's strand while it waits, and
// the late answer is dropped. One emitted as the answer falls due reaches the
// strand behind it, too late for the request: the caller gets the answer,
// once, and nothing reads what the finished request left behind (under ASan
// that cancel once read freed memory).
TEST_F(APIClientTest, ACancelReachesTheRequestOnlyWhileItWaits) {
    struct Case {
        const char* name;
        Duration beforeCancel;  // of the answer's 1 s
        bool cancelled;
    };
    const Case cases[] = {{"while waiting", 500ms, true}, {"as the answer falls due", 1s, false}};
    activated(1h);
    transport.answersByPost = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport.on("/client/account", reply(200, accountJson, 1s));
        asio::cancellation_signal cancel;
        std::exception_ptr outcome;
        // A counter and not a flag, so that a handler called twice, once for the cancel and once
        // for the answer, would show.
        int ended = 0;
        asio::co_spawn(
            io, client.account(),
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Account) {
                outcome = e;
                ++ended;
            }));
        io.poll();
        // The one sleeper is the answer that is due in 1 s. This makes sure the request is really
        // waiting before the cancel is tried.
        ASSERT_EQ(clock.sleepers(), 1u);
        clock.advance(c.beforeCancel);  // nothing that woke has run yet
        cancel.emit(asio::cancellation_type::terminal);
        // Runs what is queued and takes the clock past the answer's time in both rows: to 1.5 s in
        // the first and 2 s in the second. An answer that was not dropped would end the call again
        // here.
        advance(1s);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(isCancelledError(outcome), c.cancelled);
        EXPECT_EQ(clock.sleepers(), 0u);
    }
    EXPECT_EQ(transport.count("/client/account"), 2u) << "a cancelled GET is not repeated";
}

// ---- keeping the token fresh ---------------------------------------------

TEST_F(APIClientTest, RefreshHappensAtSixtySecondsOrLessLeft) {
    struct Case {
        Duration left;
        std::size_t refreshes;
        const char* bearer;
    };
    // The limit itself is included: 61 s left keeps the old token, 60 s refreshes it. A token that
    // expired an hour ago is refreshed in the same way.
    const std::vector<Case> cases{
        {61s, 0, "access-1"}, {60s, 1, "access-2"}, {1s, 1, "access-2"}, {-1h, 1, "access-2"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(row.left).count());
        // The 61 s row leaves its token answer unused, and both the count and the last request
        // must belong to the present row.
        transport.reset();
        // Puts access-1 back after a row whose refresh stored access-2.
        activated(row.left);
        transport.on("/oauth/token", reply(200, tokensJson("access-2", "refresh-2")));
        transport.on("/client/account", reply(200, accountJson));
        run(client.account());
        EXPECT_EQ(transport.count("/oauth/token"), row.refreshes);
        EXPECT_EQ(transport.sent.back().bearer, std::optional<std::string>(row.bearer));
    }
}

TEST_F(APIClientTest, TheRefreshRequestAndWhatItStores) {
    activated(10s);
    // The answer names dev-9 while the stored tokens belong to dev-1, so the check at the end can
    // tell which device was kept.
    transport.on("/oauth/token", reply(200, tokensJson("access-2", "refresh-2", "dev-9")));
    run(client.ensureAccess());
    ASSERT_EQ(transport.sent.size(), 1u);
    const SentRequest& sent = transport.sent[0];
    EXPECT_EQ(sent.method, "POST");
    // The refresh token travels in the body, and the old access token is not sent along.
    EXPECT_FALSE(sent.bearer.has_value());
    EXPECT_EQ(Json::parse(*sent.body),
              (Json{{"grant_type", "refresh_token"}, {"refresh_token", "refresh-1"}}));
    ASSERT_TRUE(store.identity.tokens.has_value());
    const Tokens& stored = *store.identity.tokens;
    EXPECT_EQ(stored.accessToken, "access-2");
    EXPECT_EQ(stored.refreshToken, "refresh-2");
    EXPECT_EQ(stored.expiresAt, clock.now() + 3600s);
    EXPECT_EQ(stored.device, officeMac) << "the device of the old tokens is kept";
}

TEST_F(APIClientTest, ARefreshThatNeverSuspendsStillCompletesItsCaller) {
    // With both fakes answering at once, the refresh can be over before its caller starts to wait.
    // A caller that only reacted to a later wake-up would hang, and run() would report it as still
    // waiting.
    store.immediate = true;
    transport.immediate = true;
    activated(10s);
    transport.on("/oauth/token", reply(200, tokensJson("access-2", "refresh-2")));
    transport.on("/client/account", reply(200, accountJson));
    run(client.account());
    EXPECT_EQ(transport.sent.back().bearer, std::optional<std::string>("access-2"));
}

TEST_F(APIClientTest, CallersFindingTheTokenStaleTogetherShareOneRefresh) {
    activated(30s);
    // The delay of 1 s keeps the refresh open while the second caller arrives. With 30 s left both
    // calls find the token stale.
    transport.on("/oauth/token", reply(200, tokensJson("access-2", "refresh-2"), 1s));
    transport.on("/client/account", reply(200, accountJson));
    transport.on("/client/locations", reply(200, locationsJson));
    auto account = start(client.account());
    auto nodes = start(client.locations());
    EXPECT_EQ(transport.sent.size(), 1u) << "both wait for the one refresh";
    advance(1s);
    finish(account);
    finish(nodes);
    EXPECT_EQ(transport.count("/oauth/token"), 1u);
    // One refresh and two GETs. Both GETs must carry the new token, in whichever order they were
    // sent.
    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(transport.sent[1].bearer, std::optional<std::string>("access-2"));
    EXPECT_EQ(transport.sent[2].bearer, std::optional<std::string>("access-2"));
}

TEST_F(APIClientTest, ACancelledWaiterLeavesAtOnceAndTheRefreshGoesOn) {
    activated(30s);
    transport.on("/oauth/token", reply(200, tokensJson("access-2", "refresh-2"), 1s));
    // Two account answers serve the two callers that remain. The cancelled one ends before it
    // sends its GET.
    transport.on("/client/account", reply(200, accountJson));
    transport.on("/client/account", reply(200, accountJson));
    asio::cancellation_signal cancel;
    std::exception_ptr cancelledOutcome;
    bool cancelledDone = false;
    // This call comes first and so sets off the refresh. Cancelling it, and not a later one, shows
    // that the refresh does not depend on the caller that began it.
    asio::co_spawn(io, client.account(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Account) {
                       cancelledOutcome = e;
                       cancelledDone = true;
                   }));
    io.poll();
    auto other = start(client.account());
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(cancelledDone);
    EXPECT_TRUE(isCancelledError(cancelledOutcome));
    // A caller arriving now joins the refresh still in flight.
    auto late = start(client.account());
    EXPECT_EQ(transport.count("/oauth/token"), 1u);
    advance(1s);
    finish(other);
    finish(late);
    EXPECT_EQ(transport.count("/oauth/token"), 1u);
    // The calls of `other` and `late`; a third would mean that the cancelled caller had gone on.
    EXPECT_EQ(transport.count("/client/account"), 2u);
    EXPECT_EQ(store.identity.tokens->accessToken, "access-2") << "the refresh's result is stored";
}

TEST_F(APIClientTest, ARefreshRefusedWith400LeavesTheStoreAsItWas) {
    activated(30s);
    const Identity before = store.identity;
    transport.on("/oauth/token", reply(400, R"({"error":"invalid_grant"})"));
    const APIError error = failure<APIError>(client.account());
    // The service answered 400, but the caller sees a 401 with the client's own message, so a
    // refused refresh looks like any other lost sign-in. The stored tokens stay.
    EXPECT_EQ(error.status, 401);
    EXPECT_EQ(error.message, APIClient::refreshRefusedMessage);
    EXPECT_TRUE(error.authenticationLost);
    EXPECT_EQ(store.identity, before);
    EXPECT_EQ(transport.count("/client/account"), 0u);
}

TEST_F(APIClientTest, ARefreshLostOnTheNetworkForgetsTheTokensAndMarksRecovery) {
    activated(30s);
    // Cleared so that the name found afterwards can only have come from the tokens that were
    // dropped.
    store.identity.lastDeviceName.reset();
    // Without an answer it is open whether the service has already used up the old refresh token.
    // The client therefore drops the tokens and marks recovery, whereas after a clear refusal it
    // leaves the store alone.
    transport.on("/oauth/token", fail(TransportErrorCode::notConnected));
    const APIError error = failure<APIError>(client.account());
    EXPECT_EQ(error.status, 401);
    EXPECT_EQ(error.message, APIClient::refreshLostMessage);
    EXPECT_TRUE(error.authenticationLost);
    EXPECT_FALSE(store.identity.tokens.has_value());
    EXPECT_TRUE(store.identity.needsRecovery);
    EXPECT_TRUE(store.identity.signedOut);
    EXPECT_EQ(store.identity.lastDeviceName, std::optional<std::string>("Office Mac"));
    EXPECT_EQ(transport.count("/oauth/token"), 1u) << "a POST is never repeated";
}

TEST_F(APIClientTest, OtherRefreshFailuresPassUnchanged) {
    activated(30s);
    const Identity before = store.identity;
    // A 503 says nothing about the sign-in, so its status and message reach the caller and the
    // tokens are kept for another try.
    transport.on("/oauth/token", reply(503, R"({"error":"Maintenance."})"));
    const APIError error = failure<APIError>(client.account());
    EXPECT_EQ(error.status, 503);
    EXPECT_EQ(error.message, "Maintenance.");
    EXPECT_FALSE(error.authenticationLost);
    EXPECT_EQ(store.identity, before);

    // The store still holds the stale token, so this second call refreshes again. The answer lacks
    // most of its members and must fail before anything is saved.
    transport.on("/oauth/token", reply(200, R"({"access_token":"a"})"));
    failure<DecodingError>(client.account());
    EXPECT_EQ(store.identity, before);
}

TEST_F(APIClientTest, NoTokenAppearsInAnyErrorMessage) {
    activated(30s);
    // Both tokens contain "secret", so one search finds either of them.
    store.identity.tokens->accessToken = "secret-access";
    store.identity.tokens->refreshToken = "secret-refresh";
    transport.on("/oauth/token", reply(400, "{}"));
    const APIError refused = failure<APIError>(client.account());
    EXPECT_EQ(std::string(refused.what()).find("secret"), std::string::npos);
    // The order counts: the 400 leaves the tokens in place for this second refresh, while a lost
    // refresh removes them and the next call would not get as far as the transport.
    transport.on("/oauth/token", fail(TransportErrorCode::timedOut));
    const APIError lost = failure<APIError>(client.account());
    EXPECT_EQ(std::string(lost.what()).find("secret"), std::string::npos);
}

// ---- activation ----------------------------------------------------------

TEST_F(APIClientTest, ActivationSendsTheTrimmedCodeAndNameAndStoresTheTokens) {
    transport.on("/devices/activate", reply(200, tokensJson("access-1", "refresh-1")));
    run(client.activate("  ABCD-1234\n", "\t Office Mac \n"));
    ASSERT_EQ(transport.sent.size(), 1u);
    const SentRequest& sent = transport.sent[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/devices/activate");
    EXPECT_FALSE(sent.bearer.has_value());
    // The whole body is compared, so a member added to it would fail as well. replaceExisting is
    // false because no earlier attempt has left a recovery mark.
    EXPECT_EQ(Json::parse(*sent.body), (Json{{"activationCode", "ABCD-1234"},
                                             {"name", "Office Mac"},
                                             {"platform", "macOS"},
                                             {"installationId", store.identity.installationId},
                                             {"replaceExisting", false}}));
    ASSERT_TRUE(store.identity.tokens.has_value());
    EXPECT_EQ(store.identity.tokens->accessToken, "access-1");
    EXPECT_EQ(store.identity.tokens->expiresAt, clock.now() + 3600s);
    EXPECT_FALSE(store.identity.needsRecovery);
    // The name that was sent is remembered, not the "Answered Name" in the reply.
    EXPECT_EQ(store.identity.lastDeviceName, std::optional<std::string>("Office Mac"));
}

TEST_F(APIClientTest, ActivationMarksRecoveryBeforeItSendsAnything) {
    // Failing after 1 s and not at once holds the request open, so the store can be read while the
    // outcome is still unknown.
    transport.on("/devices/activate", fail(TransportErrorCode::timedOut, 1s));
    auto future = start(client.activate("CODE", "Office Mac"));
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_TRUE(store.identity.needsRecovery);
    EXPECT_EQ(store.identity.lastDeviceName, std::optional<std::string>("Office Mac"));
    advance(1s);
    EXPECT_THROW(finish(future), TransportError);
    EXPECT_EQ(transport.sent.size(), 1u) << "activation is a POST: never repeated";
    // After a timeout the service may have activated the device all the same. The mark stays, and
    // it makes the next attempt ask to replace the existing device.
    EXPECT_TRUE(store.identity.needsRecovery);
    EXPECT_FALSE(store.identity.signedOut) << "never signed in, so never signed out";
}

TEST_F(APIClientTest, DeviceNamesAreCheckedInUserPerceivedCharacters) {
    const std::string thumbsUp =
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // one character, two code points
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += piece;
        }
        return out;
    };
    struct Case {
        std::string name;
        bool accepted;
    };
    // Spaces are trimmed before counting: 60 letters with spaces around them pass, 61 do not.
    // Sixty thumbs are 120 code points and 480 bytes but count as 60, so they pass and 61 fail.
    const std::vector<Case> cases{
        {"", false},
        {"     ", false},
        {" \n\t\r ", false},
        {"\xE2\x80\x83", false},  // an em space only
        {std::string(61, 'x'), false},
        {"  " + std::string(61, 'x') + "  ", false},
        {std::string(60, 'x'), true},
        {"  " + std::string(60, 'x') + "\n", true},
        {"a", true},
        {repeat(thumbsUp, 60), true},
        {repeat(thumbsUp, 61), false},
        {repeat("e\xCC\x81", 60), true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // An accepted name leaves tokens behind, and the next activate would then be refused as
        // already activated. Assigning in place clears them and the counters while the client goes
        // on using the same store object.
        store = MemoryIdentityStore{};
        transport.reset();
        transport.on("/devices/activate", reply(200, tokensJson("access-1", "refresh-1")));
        if (row.accepted) {
            run(client.activate("CODE", row.name));
            EXPECT_EQ(transport.sent.size(), 1u);
        } else {
            const ClientError error = failure<ClientError>(client.activate("CODE", row.name));
            EXPECT_STREQ(error.what(), APIClient::deviceNameMessage);
            EXPECT_EQ(store.reads, 0) << "nothing is read before the name is checked";
            EXPECT_EQ(store.saves, 0);
            EXPECT_TRUE(transport.sent.empty());
        }
    }
}

TEST_F(APIClientTest, AnActivatedMacIsNotActivatedAgain) {
    activated(1h);
    const Identity before = store.identity;
    const ClientError error = failure<ClientError>(client.activate("CODE", "Office Mac"));
    EXPECT_STREQ(error.what(), APIClient::alreadyActivatedMessage);
    EXPECT_EQ(store.identity, before);
    // Not even the recovery mark may be written, since it would spoil a sign-in that works.
    EXPECT_EQ(store.saves, 0);
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(APIClientTest, AnActivationAnswerWithoutDeviceLeavesRecoveryForTheNextAttempt) {
    // The tokens are there but the device is missing. They must not be stored, or the second
    // attempt below would be turned away as already activated.
    transport.on("/devices/activate",
                 reply(200, R"({"access_token":"a","refresh_token":"r","expires_in":3600})"));
    const ClientError error = failure<ClientError>(client.activate("CODE", "Office Mac"));
    EXPECT_STREQ(error.what(), APIClient::activationWithoutDeviceMessage);
    EXPECT_TRUE(store.identity.needsRecovery);
    EXPECT_FALSE(store.identity.tokens.has_value());

    transport.on("/devices/activate", reply(200, tokensJson("access-1", "refresh-1")));
    run(client.activate("CODE", "Office Mac"));
    ASSERT_EQ(transport.sent.size(), 2u);
    // The recovery mark left by the first attempt turns this to true; a first activation sends
    // false.
    EXPECT_EQ(Json::parse(*transport.sent[1].body)["replaceExisting"], true);
    EXPECT_FALSE(store.identity.needsRecovery);
}

TEST_F(APIClientTest, AFailedFinalSaveFailsActivationWithTheStoresError) {
    transport.on("/devices/activate", reply(200, tokensJson("access-1", "refresh-1"), 1s));
    auto future = start(client.activate("CODE", "Office Mac"));
    // Set after start(), when the save that marks recovery has already gone through. Set any
    // earlier, it would fail that save and the request would not be sent.
    store.failSaves = "The sign-in could not be saved.";
    advance(1s);
    try {
        finish(future);
        ADD_FAILURE() << "succeeded";
    } catch (const ClientError& error) {
        EXPECT_STREQ(error.what(), "The sign-in could not be saved.");
    }
}

}  // namespace
}  // namespace quorvane::test
