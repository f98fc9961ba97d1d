/*
 * Builds the JSON answers and commands the tests use, and drives the controller's coroutines on a
 * clock that moves when a test moves it. The constructor puts tokens in the store and gives the
 * routes it lists a good answer, so a test replaces just the answers it is about. run, failure and
 * tick spawn a task on the fixture's io_context and let finish step the clock until the task has
 * ended or the limit is reached. connectedTo builds on run and leaves a tunnel up for the test to
 * start from.
 */
#include "tests/controller/harness.hpp"

namespace quorvane {

// The one internal step the tests drive on its own: the mapping of an error
// to a reply and its recovery, for errors no fake can easily provoke.
struct ControllerProbe {
    static Task<Reply> failure(Controller& controller, const std::exception_ptr& error) {
        return controller.failure(classify(error));
    }
};

}  // namespace quorvane

namespace quorvane::testing {

Json deviceJson(const std::string& name) {
    return Json{{"id", "dev-1"}, {"name", name}, {"platform", "macOS"}};
}

Json nodeJson(const std::string& id, bool available, bool hasAddress, std::optional<bool> ipv6) {
    Json node{{"id", id},
              {"locationId", "loc-" + id},
              {"name", "Node " + id},
              {"country", "Germany"},
              {"countryCode", "DE"},
              {"region", "Hesse"},
              {"hostname", id + ".gw.example.net"},
              {"port", 1194},
              {"protocol", "udp"},
              {"available", available},
              {"testing", false}};
    // Without an address or an ipv6 value the key is left out, not set to null, so the parser
    // meets a missing field.
    if (hasAddress) {
        node["address"] = "198.51.100.7";
    }
    if (ipv6) {
        node["ipv6"] = *ipv6;
    }
    return node;
}

Json accountJson(bool active, const std::string& deviceName) {
    return Json{{"device", deviceJson(deviceName)}, {"active", active}};
}

Json grantJson(const std::string& state, const std::string& connectionId, const std::string& nodeId,
               bool credential, std::optional<std::int64_t> expiresAt) {
    Json grant{{"state", state}, {"nodeId", nodeId}, {"username", "u-1"}};
    if (!connectionId.empty()) {
        grant["connectionId"] = connectionId;
    }
    if (credential) {
        grant["credential"] = "secret";
    }
    if (expiresAt) {
        grant["expiresAt"] = *expiresAt;
    }
    return grant;
}

Command op(const std::string& operation) {
    return Command{.operation = operation};
}

Command connectTo(const std::string& node) {
    Command command = op("connect");
    command.nodeId = node;
    return command;
}

ControllerTest::ControllerTest() {
    activateStore();
    transport.answer("GET /client/account", Answer::json(accountJson()));
    transport.answer(
        "GET /client/locations",
        Answer::json(Json{
            {"locations", Json::array({nodeJson("de-1"), nodeJson("fr-1", true, true, std::nullopt),
                                       nodeJson("us-1", true, false), nodeJson("xx-0", false)})}}));
    // Every grant is new and ready at once; its id counts the requests.
    transport.respond("POST /client/connect", [this](const Request& request) {
        // The request is already counted when this runs: the first grant is c-1, the one after a
        // reconnection c-2. The node asked for is echoed back.
        const std::string id = "c-" + std::to_string(transport.count("POST /client/connect"));
        return Answer::json(grantJson("ready", id, request.body.value("nodeId", "")));
    });
    transport.answer("GET /client/connection", Answer::json(grantJson("ready", "c-1")));
    transport.answer("POST /client/renew", Answer::json(grantJson("ready", "c-1")));
    transport.answer("POST /client/disconnect", Answer::json(Json::object()));
    transport.answer("PATCH /client/device", Answer::json(Json::object()));
    transport.answer("DELETE /client/device", Answer::json(Json::object()));
}

ControllerTest::~ControllerTest() {
    // With the guard gone the io_context may run out of work. The poll has to happen in this body,
    // while the members the coroutines use are still alive.
    work.reset();
    // Let whatever still runs see its waits end.
    io.restart();
    io.poll();
}

void ControllerTest::activateStore(bool withDevice) {
    Tokens tokens;
    tokens.accessToken = "access-1";
    tokens.refreshToken = "refresh-1";
    tokens.expiresIn = 86'400;
    tokens.expiresAt = clock.now() + 24h;
    if (withDevice) {
        tokens.device = Device{"dev-1", "Work laptop", "macOS"};
    }
    store.identity.tokens = tokens;
}

void ControllerTest::poll() {
    // A stopped io_context returns from poll without running a handler; restart clears that mark.
    io.restart();
    io.poll();
}

void ControllerTest::advance(Duration d) {
    clock.advance(d, [this] { poll(); });
}

Reply ControllerTest::run(Command command, Duration limit) {
    // spawn already polls once, so a command with nothing to wait for ends here and costs no test
    // time. Tests that count exact seconds rely on this.
    auto pending = spawn(controller.execute(std::move(command)));
    EXPECT_TRUE(finish(pending, limit)) << "the command did not end";
    // ASSERT macros need a void function, so the failure is recorded by hand and an empty reply
    // returned before the value is read.
    if (!pending->done || pending->error) {
        ADD_FAILURE() << "execute failed or never ended";
        return Reply{};
    }
    return *pending->value;
}

Reply ControllerTest::failure(std::exception_ptr error) {
    auto pending = spawn(ControllerProbe::failure(controller, error));
    EXPECT_TRUE(finish(pending)) << "failure did not end";
    return pending->value.value_or(Reply{});
}

void ControllerTest::tick(Duration limit) {
    auto pending = spawn(controller.tick());
    EXPECT_TRUE(finish(pending, limit)) << "the tick did not end";
}

Reply ControllerTest::connectedTo(const std::string& node) {
    // From a fresh fixture this leaves engine.calls at "stop", "start <node>", the base that later
    // counts build on.
    Reply reply = run(connectTo(node));
    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    EXPECT_EQ(state(), "connected");
    return reply;
}

}  // namespace quorvane::testing
