#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/errors.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/store/expect_error.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

const std::string invalidCredentials = "The VPN credentials are invalid.";
const std::string integrity =
    "The installed VPN executable failed its integrity check. Reinstall the app.";

// Short polls and watch passes. The connect deadline stays the production
// one: a start that reaches its verdict never waits for it, and a loaded
// machine may need seconds to get the stand-in going.
const EngineTiming fast{50s, 20ms, 100ms, 1s};

// Only text ended by a newline counts as a line: "a\n\nb" gives {"a", ""}, and the unfinished "b"
// is dropped.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return out;
}

// The engine is made lazily, so a test can first change the bundle or choose a timing. As a member
// of the derived class it is destroyed before the fixture's `io`, `pool`, `clock` and `ring`,
// which it was given to work with.
class EngineTest : public ::testing::Test, public EngineFixture {
protected:
    EngineTest() : EngineFixture(QRV_STAND_IN_RUNTIME) {}

    // Stopping is a coroutine and needs `io`, so it has to happen here, before the members are
    // destroyed. It also ends a start that a failed test left running.
    void TearDown() override {
        if (engine) {
            runUntilDone(io, engine->stop());
        }
        // Without an engine there is no runtime path to look for; the made-up path matches no
        // process and the check passes.
        EXPECT_EQ(processesRunning(engine ? engine->runtime() : fs::path("/nonexistent")), 0);
    }

    // The timing counts only when this call creates the engine. A test that already made one keeps
    // its timing and its expected digest, and a second call starts a new tunnel on the same
    // engine.
    void start(const std::string& mode, EngineTiming timing = fast) {
        if (!engine) {
            engine = makeEngine(timing);
        }
        // A failed start is rethrown here by the future's get(), which is what the failsWith
        // checks catch.
        runUntilDone(io, engine->start(grant("dev_" + mode, "10.77.0.1"), recorder()));
    }

    // A start left running on the loop. Its outcome is shared with its
    // completion, so a test that gives up early leaves nothing dangling for
    // the start to touch when it ends later (in TearDown's stop).
    struct Started {
        // The running coroutine is tied to this signal's slot, so the signal must live as long as
        // the start does; the completion handler's shared pointer sees to that.
        asio::cancellation_signal cancel;
        bool done = false;
        // Null after a start that succeeded; meaningful only once `done` is true.
        std::exception_ptr failure;
    };
    // Only queues the start: it advances when the caller pumps `io`. The engine must exist
    // already, because unlike start() this does not create one.
    std::shared_ptr<Started> spawnStart(const std::string& mode) {
        auto started = std::make_shared<Started>();
        asio::co_spawn(
            io, engine->start(grant("dev_" + mode, "10.77.0.1"), recorder()),
            asio::bind_cancellation_slot(started->cancel.slot(), [started](std::exception_ptr e) {
                started->failure = e;
                started->done = true;
            }));
        return started;
    }

    // The callback holds a plain pointer to the test, which is enough because the test owns the
    // engine that calls it.
    std::function<void(EngineEvent)> recorder() {
        return [this](EngineEvent e) { events.push_back(e); };
    }

    // Runs until the watch has made one more whole pass; each pass reads the
    // log before it reports traffic.
    bool nextPass() {
        // Counts afresh on each call, so the wait below ends only on a traffic event added after
        // `before` was taken. A runtime that writes no status file gives none, and the wait then
        // returns false at pumpUntil's limit.
        const auto traffic = [&] {
            return std::count_if(events.begin(), events.end(),
                                 [](const EngineEvent& e) { return e.kind == Kind::traffic; });
        };
        const auto before = traffic();
        return pumpUntil(io, [&] { return traffic() > before; });
    }

    // Returns a snapshot, so iterators into it stay valid while the watch goes on appending to
    // `events`.
    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const auto& e : events) {
            out.push_back(e.kind);
        }
        return out;
    }

    std::unique_ptr<OpenVPNEngine> engine;
    std::vector<EngineEvent> events;
};

TEST_F(EngineTest, StartsTheRuntimeWithItsPrivateFilesAndReportsTheTunnel) {
    start("connect");
    ASSERT_TRUE(engine->child());
    const fs::path dir = engine->tunnelDirectory();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, Kind::connected);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "client.ovpn"), 0600u);
    EXPECT_EQ(modeOf(dir / "auth.txt"), 0600u);
    // The file holds the user name and the credential on a line each, so a newline inside either
    // would shift what the runtime reads.
    EXPECT_EQ(slurp(dir / "auth.txt"), "dev_connect\n" + std::string(40, 'c') + "\n");
    EXPECT_NE(slurp(dir / "client.ovpn").find("verify-x509-name gw1.vpn.test.quorvane name"),
              std::string::npos);
    // Both executables are run from the engine's own copies, not from the bundle, where the
    // fixture gave them mode 0755.
    EXPECT_EQ(modeOf(engine->runtime()), 0500u);
    EXPECT_EQ(modeOf(engine->helperCopy()), 0500u);

    EXPECT_EQ(lines(slurp(dir / "argv.txt")), engine->arguments(dir));
    // The whole environment is compared: a variable inherited from the test's own process would
    // show up as an extra line.
    EXPECT_EQ(lines(slurp(dir / "env.txt")),
              (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"}));
    // The runtime shares the test's process group, so a signal sent to the group reaches it too.
    EXPECT_EQ(::getpgid(*engine->child()), ::getpgrp());

    // The watch's first pass sees the line that ended start again; the
    // stand-in's first status file may come a pass later.
    ASSERT_TRUE(
        pumpUntil(io, [&] { return events.size() >= 3 && events.back().kind == Kind::traffic; }));
    EXPECT_EQ(events[1].kind, Kind::connected);
    EXPECT_GT(events.back().sent, 0);
    EXPECT_EQ(events.back().received, 2 * events.back().sent);

    // Opened while the runtime still lives: after stop, child() is empty and the process id may
    // already be gone or belong to another process.
    const ProcessHandle process(*engine->child());
    const int removalsBefore = dnsRemovals;
    runUntilDone(io, engine->stop());
    EXPECT_FALSE(engine->child());
    EXPECT_TRUE(process.ended()) << "the runtime survived stop";
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_GT(dnsRemovals, removalsBefore);
    // Stop must also end the watch. The pump that follows is long enough for several of the short
    // watch passes, and none of them may add an event.
    const auto count = events.size();
    pump(io, 300ms);
    EXPECT_EQ(events.size(), count) << "an event after stop";
}

// The connect wait and the watch both read the log from its start; each
// line reaches the ring once, and traffic never does.
TEST_F(EngineTest, TheRuntimesLinesAndTheTunnelsEventsAreRecordedOnce) {
    start("restart");
    // Waiting for traffic after the reconnect means that a pass has finished, so the lines around
    // the restart have been read and recorded by then.
    ASSERT_TRUE(pumpUntil(io, [&] {
        return std::count_if(events.begin(), events.end(),
                             [](const EngineEvent& e) { return e.kind == Kind::reconnecting; }) >
                   0 &&
               events.back().kind == Kind::traffic;
    }));
    runUntilDone(io, engine->stop());
    std::vector<std::string> tunnelLines;
    std::vector<std::string> engineEvents;
    // The ring mixes the runtime's log lines with the engine's own events; they are told apart by
    // kind, and neither may contain the credential.
    for (const auto& event : ring.events()) {
        (event.kind == eventKinds::tunnel ? tunnelLines : engineEvents).push_back(event.text);
        EXPECT_EQ(event.text.find(std::string(40, 'c')), std::string::npos);
    }
    EXPECT_EQ(std::count_if(tunnelLines.begin(), tunnelLines.end(),
                            [](const std::string& line) {
                                return line.find("Initialization Sequence Completed") !=
                                       std::string::npos;
                            }),
              2)
        << "the first up line and the one after the restart";
    // This compares whole texts, unlike the search above, so the recorded line must have nothing
    // before or after it.
    EXPECT_EQ(std::count(tunnelLines.begin(), tunnelLines.end(),
                         "SIGUSR1[soft,ping-restart] received, process restarting"),
              1);
    ASSERT_FALSE(engineEvents.empty());
    // "gw1" is the id of the node in the grant, not its host name.
    EXPECT_EQ(engineEvents.front(), "runtime started for gw1");
    EXPECT_NE(std::find(engineEvents.begin(), engineEvents.end(), "tunnel re-establishing itself"),
              engineEvents.end());
    EXPECT_EQ(std::find(engineEvents.begin(), engineEvents.end(), "traffic"), engineEvents.end());
    // The callback may hear of the same tunnel twice, from the start and from the watch's first
    // pass, as the first test shows. The ring must hold it once, which leaves one entry for the
    // start and one for the restart.
    EXPECT_EQ(std::count(engineEvents.begin(), engineEvents.end(), "tunnel up"), 2)
        << "once at the start, once after the restart";
}

// No process is started: arguments() builds the list from the directory it is given and the
// engine's paths. The list is compared in full, so an added, dropped or reordered option has to be
// changed here as well.
TEST_F(EngineTest, TheRuntimeCommandLine) {
    engine = makeEngine(fast);
    const auto argv = engine->arguments("/var/lib/quorvane/tunnel");
    // OpenVPN splits the value of --up and --down into words itself, so the path is quoted to stay
    // one word even if it contains a space.
    const std::string helper = "\"" + engine->helperCopy().string() + "\"";
    EXPECT_EQ(argv, (std::vector<std::string>{engine->runtime().string(),
                                              "--config",
                                              "/var/lib/quorvane/tunnel/client.ovpn",
                                              "--auth-user-pass",
                                              "/var/lib/quorvane/tunnel/auth.txt",
                                              "--script-security",
                                              "2",
                                              "--up",
                                              helper + " --dns-up",
                                              "--down",
                                              helper + " --dns-down",
                                              "--up-restart",
                                              "--down-pre",
                                              "--status",
                                              "/var/lib/quorvane/tunnel/status.txt",
                                              "2",
                                              "--status-version",
                                              "1",
                                              "--connect-retry-max",
                                              "3",
                                              "--mark",
                                              "20822",
                                              "--log",
                                              "/var/lib/quorvane/tunnel/openvpn.log"}));
    // The path is wrapped in double quotes and each inner quote or backslash gets a backslash
    // before it: /a b/c"d\e becomes "/a b/c\"d\\e".
    EXPECT_EQ(OpenVPNEngine::quoted(R"(/a b/c"d\e)"), R"("/a b/c\"d\\e")");
}

TEST_F(EngineTest, TheRuntimeInheritsNoDescriptor) {
    // Deliberately without O_CLOEXEC, as a careless part of the helper might.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    // The descriptor must be open before the start, otherwise there would be nothing to inherit
    // and the test would prove nothing.
    ASSERT_GE(leaked, 0);
    start("connect");
    ::close(leaked);
    // The runtime's standard output and error both go to this file, which is why it appears twice
    // in the list below.
    const fs::path console = engine->tunnelDirectory() / "console.log";
    EXPECT_EQ(modeOf(console), 0600u);
    // Listed by the stand-in before it opens its own files: seen from here,
    // /proc/<pid>/fd would also show those it has open at that moment.
    EXPECT_EQ(lines(slurp(engine->tunnelDirectory() / "fds.txt")),
              (std::vector<std::string>{"0 /dev/null", "1 " + console.string(),
                                        "2 " + console.string()}));
}

struct StartFailure {
    const char* mode;
    const std::string* message;
    Duration deadline;
    // GoogleTest finds this by argument-dependent lookup and prints the mode in a failure message
    // instead of the struct's raw bytes.
    friend void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.mode; }
};

// Only the runtimes that never come up run into a short deadline; the others
// keep the long one so that a slow start on a loaded machine still gives
// their own verdict.
const StartFailure startFailures[] = {
    {"exit", &stoppedEarly, fast.connectDeadline},
    {"authfail", &rejected, fast.connectDeadline},
    {"verify", &unverified, fast.connectDeadline},
    {"badoption", &unverified, fast.connectDeadline},
    {"refused", &unanswered, fast.connectDeadline},
    {"tcprefused", &unanswered, fast.connectDeadline},
    {"unreachable", &offline, fast.connectDeadline},
    {"silent", &unanswered, 1s},
    {"peeronly", &tooSlow, 1s},
};

// EngineTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StartFailureTest : public EngineTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, LeavesNoProcessAndNoTunnelDirectory) {
    EngineTiming timing = fast;
    timing.connectDeadline = GetParam().deadline;
    // Made here because start() would use its default timing for a new engine and ignore the
    // deadline of this case.
    engine = makeEngine(timing);
    EXPECT_TRUE(failsWith([&] { start(GetParam().mode); }, *GetParam().message));
    EXPECT_FALSE(engine->child());
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
    // A start that fails tells its caller by throwing; the callback hears nothing of it.
    EXPECT_TRUE(events.empty());
}

// The mode becomes the suffix of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Runtime, StartFailureTest, ::testing::ValuesIn(startFailures),
                         [](const auto& p) { return std::string(p.param.mode); });

// An empty optional stands for a field the grant does not carry, which must be refused just like a
// malformed one.
struct BadCredentials {
    const char* name;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    friend void PrintTo(const BadCredentials& c, std::ostream* os) { *os << c.name; }
};

// Each row breaks one rule and keeps the other field valid. Lengths 31 and 257 lie just outside
// the accepted 32 to 256, and the rows with a slash or a newline are still 39 + 1 = 40 characters
// long, so only the character can be the reason.
const BadCredentials badCredentials[] = {
    {"NoDevPrefix", "usr_alice", std::string(40, 'c')},
    {"OnlyThePrefix", "dev_", std::string(40, 'c')},
    {"HyphenInUserName", "dev_a-b", std::string(40, 'c')},
    {"MissingUserName", std::nullopt, std::string(40, 'c')},
    {"Credential31", "dev_alice", std::string(31, 'c')},
    {"Credential257", "dev_alice", std::string(257, 'c')},
    {"CredentialWithSlash", "dev_alice", std::string(39, 'c') + "/"},
    {"CredentialWithNewline", "dev_alice", std::string(39, 'c') + "\n"},
    {"MissingCredential", "dev_alice", std::nullopt},
};

class BadCredentialsTest : public EngineTest,
                           public ::testing::WithParamInterface<BadCredentials> {};

TEST_P(BadCredentialsTest, FailBeforeAnythingIsWritten) {
    engine = makeEngine(fast);
    VPNConnection connection = grant("dev_connect", "10.77.0.1");
    connection.username = GetParam().username;
    connection.credential = GetParam().credential;
    EXPECT_TRUE(failsWith([&] { runUntilDone(io, engine->start(connection, recorder())); },
                          invalidCredentials));
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
}

INSTANTIATE_TEST_SUITE_P(Grants, BadCredentialsTest, ::testing::ValuesIn(badCredentials),
                         testing::CaseName{});

TEST_F(EngineTest, CredentialsAtTheBoundsAreAccepted) {
    engine = makeEngine(fast);
    // These are the shortest and longest lengths accepted, made of hyphens, which a credential may
    // contain although a user name may not. The second start also replaces the tunnel left up by
    // the first.
    for (std::size_t length : {32u, 256u}) {
        VPNConnection connection = grant("dev_connect", "10.77.0.1");
        connection.credential = std::string(length, '-');
        EXPECT_NO_THROW(runUntilDone(io, engine->start(connection, recorder()))) << length;
    }
}

TEST_F(EngineTest, ARuntimeWhoseDigestDiffersIsNeverRun) {
    // The digest has the length of a SHA-256 in hex but is not that of the bundled runtime, so the
    // start must fail before a copy to run is left behind.
    engine = makeEngine(fast, std::string(64, '0'));
    EXPECT_TRUE(failsWith([&] { start("connect"); }, integrity));
    EXPECT_FALSE(fs::exists(engine->runtime()));
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
}

TEST_F(EngineTest, ARuntimeThatCannotBeExecutedFailsToStartAndLeavesNothing) {
    // Replaced before the engine is made, so the expected digest is computed from this very file.
    // The integrity check therefore passes, and it is the execution that fails.
    testing::writeFile(bundle() / "runtime" / "openvpn", "not a program", 0755);
    engine = makeEngine(fast);
    EXPECT_TRUE(failsWith([&] { start("connect"); }, "The VPN runtime could not start."));
    EXPECT_FALSE(engine->child());
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
    // DNS is cleaned up even though no runtime ever ran.
    EXPECT_GT(dnsRemovals, 0);
}

TEST_F(EngineTest, AReplacedRuntimeIsNotRunAgain) {
    start("connect");
    runUntilDone(io, engine->stop());
    // The engine took its expected digest when the first start created it, so a file replaced
    // afterwards no longer matches, although the same engine ran the old one before.
    testing::writeFile(bundle() / "runtime" / "openvpn", "#!/bin/sh\nsleep 100\n", 0755);
    EXPECT_TRUE(failsWith([&] { start("connect"); }, integrity));
}

TEST_F(EngineTest, ARestartInOnePassReportsReconnectingThenConnected) {
    start("restart");
    const auto reconnected = [&] {
        const auto k = kinds();
        return std::find(k.begin(), k.end(), Kind::reconnecting) != k.end();
    };
    ASSERT_TRUE(pumpUntil(io, reconnected));
    const auto k = kinds();
    const auto at = std::find(k.begin(), k.end(), Kind::reconnecting);
    // pumpUntil returns right after the handler that recorded the reconnect, so the connected
    // event must already be there, with no traffic event in between.
    ASSERT_NE(at + 1, k.end());
    EXPECT_EQ(*(at + 1), Kind::connected);
}

// What the runtime's own log writes look like: appends through a descriptor
// of its own, so the engine reads the very file it would.
void appendToLog(const fs::path& log, std::string_view bytes) {
    // O_APPEND puts the bytes at the current end even if the runtime has written meanwhile, and
    // O_CREAT covers a runtime that has not created its log yet.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The bytes go out in a single write, so the engine never sees part of them unless a test
    // splits them on purpose; a short write fails the check.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST_F(EngineTest, AMarkerSplitAcrossTwoWritesIsSeenByTheWatch) {
    start("connect");
    ASSERT_TRUE(nextPass());
    const fs::path log = engine->tunnelDirectory() / "openvpn.log";
    // Neither this half nor the next contains the whole marker, so the watch has to keep the
    // unfinished line from one pass to the next.
    appendToLog(log, "2026-01-01 00:00:01 SIG");
    // A whole pass of the watch runs between the two halves.
    ASSERT_TRUE(nextPass());
    // An index rather than an iterator, because the vector may reallocate as events arrive.
    const auto count = events.size();
    appendToLog(log, "USR1[soft,ping-restart] received, process restarting\n");
    EXPECT_TRUE(pumpUntil(io, [&] {
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(count), events.end(),
                           [](const EngineEvent& e) { return e.kind == Kind::reconnecting; });
    }));
}

TEST_F(EngineTest, AWatchPassReportsTheChangesInTheOrderOfTheLog) {
    start("connect");
    ASSERT_TRUE(nextPass());
    const auto count = events.size();
    // Up again, and gone again before the next pass: it ends reconnecting.
    appendToLog(engine->tunnelDirectory() / "openvpn.log",
                "Initialization Sequence Completed\n"
                "SIGUSR1[soft,ping-restart] received, process restarting\n"
                "Restart pause, 5 second(s)\n");
    ASSERT_TRUE(nextPass());
    std::vector<Kind> changes;
    // Traffic is filtered out because it comes with the passes whatever the log says; only the
    // changes of state have an order to check.
    for (auto it = events.begin() + static_cast<std::ptrdiff_t>(count); it != events.end(); ++it) {
        if (it->kind != Kind::traffic) {
            changes.push_back(it->kind);
        }
    }
    EXPECT_EQ(changes, (std::vector<Kind>{Kind::connected, Kind::reconnecting}));
}

TEST_F(EngineTest, AMarkerSplitAcrossTwoWritesEndsTheConnectWait) {
    engine = makeEngine(fast);
    const auto started = spawnStart("silent");
    // The child appears once the runtime is launched. Waiting for `done` as well lets a start that
    // fails early end the wait at once instead of at its limit.
    ASSERT_TRUE(pumpUntil(io, [&] { return engine->child().has_value() || started->done; }));
    ASSERT_FALSE(started->done);
    const fs::path log = engine->tunnelDirectory() / "openvpn.log";
    appendToLog(log, "2026-01-01 00:00:00 Initialization Seq");
    pump(io, 200ms);  // polls of the connect wait see the first half alone
    ASSERT_FALSE(started->done);
    // Completes "Initialization Seq" to the marker that ends the connect wait.
    appendToLog(log, "uence Completed\n");
    ASSERT_TRUE(pumpUntil(io, [&] { return started->done; }));
    EXPECT_FALSE(started->failure);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, Kind::connected);
}

// Polls, watch intervals and grace periods far longer than any test runs:
// whatever these tests see, an event woke the engine for it.
const EngineTiming eventsOnly{1h, 1h, 1h, 1h};

TEST_F(EngineTest, ALineWrittenOnceEndsTheConnectWaitWithoutThePollPassing) {
    engine = makeEngine(eventsOnly);
    const auto started = spawnStart("silent");
    ASSERT_TRUE(pumpUntil(io, [&] { return engine->child().has_value() || started->done; }));
    ASSERT_FALSE(started->done);
    appendToLog(engine->tunnelDirectory() / "openvpn.log",
                "2026-01-01 00:00:00 Initialization Sequence Completed\n");
    // pumpUntil gives up after 30 seconds while the next poll is an hour away, so only a
    // notification about the log can make this pass.
    ASSERT_TRUE(pumpUntil(io, [&] { return started->done; }));
    EXPECT_FALSE(started->failure);
}

TEST_F(EngineTest, ARuntimeThatEndsDuringTheConnectWaitIsReportedAtOnce) {
    engine = makeEngine(eventsOnly);
    // The engine already exists, so its own timing applies. With a deadline and a poll of an hour
    // each, only the process's end can produce this verdict in time.
    EXPECT_TRUE(failsWith([&] { start("exit", eventsOnly); }, stoppedEarly));
}

TEST_F(EngineTest, TheWatchReadsALogLineAndAnExitTheMomentTheyCome) {
    start("quiet", eventsOnly);  // up, and no status file to wake the watch
    ASSERT_TRUE(engine->child());
    const auto count = events.size();
    appendToLog(engine->tunnelDirectory() / "openvpn.log",
                "SIGUSR1[soft,ping-restart] received, process restarting\n");
    ASSERT_TRUE(pumpUntil(io, [&] {
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(count), events.end(),
                           [](const EngineEvent& e) { return e.kind == Kind::reconnecting; });
    }));
    ::kill(*engine->child(), SIGKILL);
    ASSERT_TRUE(
        pumpUntil(io, [&] { return !events.empty() && events.back().kind == Kind::exited; }));
    EXPECT_FALSE(engine->child());
}

TEST_F(EngineTest, StopReturnsWhenTheRuntimeEndsWithinItsGracePeriod) {
    start("connect", eventsOnly);
    const ProcessHandle process(*engine->child());
    runUntilDone(io, engine->stop());
    EXPECT_TRUE(process.ended());
    EXPECT_FALSE(engine->child());
}

TEST_F(EngineTest, StopEndsARuntimeAsSoonAsItsExitNoticeIsOut) {
    EngineTiming timing = eventsOnly;
    timing.noticeLimit = 1h;
    start("notice", timing);
    const ProcessHandle process(*engine->child());
    runUntilDone(io, engine->stop());
    EXPECT_TRUE(process.ended());
    EXPECT_EQ(slurp(engine->tunnelDirectory().parent_path() / "notice-ended.txt"),
              "by a second SIGTERM\n");
}

// Once the runtime has undone its routes and DNS, the rest of its end (its
// device's removal) is not waited for: stop returns and a reaper ends it.
TEST_F(EngineTest, StopLeavesTheEndOfAnUndoneRuntimeToItsReaper) {
    EngineTiming timing = eventsOnly;
    timing.noticeLimit = 1h;
    start("departs", timing);
    const ProcessHandle process(*engine->child());
    runUntilDone(io, engine->stop());
    EXPECT_FALSE(engine->child());
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
    ASSERT_EQ(engine->departing().size(), 1U);
    EXPECT_FALSE(process.ended());
    EXPECT_TRUE(pumpUntil(io, [&] { return engine->departing().empty(); }));
    EXPECT_TRUE(process.ended());
}

TEST_F(EngineTest, AnEngineThatGoesEndsTheRuntimesStillDeparting) {
    EngineTiming timing = eventsOnly;
    timing.noticeLimit = 1h;
    start("departs", timing);
    const ProcessHandle process(*engine->child());
    runUntilDone(io, engine->stop());
    ASSERT_EQ(engine->departing().size(), 1U);
    engine.reset();
    EXPECT_TRUE(process.ended());
    pump(io, 100ms);  // the reaper wakes to an engine that is gone
}

TEST_F(EngineTest, ATruncatedLogIsReadFromItsStart) {
    start("truncate");
    EXPECT_TRUE(pumpUntil(io, [&] {
        const auto k = kinds();
        return std::find(k.begin(), k.end(), Kind::reconnecting) != k.end();
    }));
}

TEST_F(EngineTest, AnUnreadableStatusFileGivesNoTraffic) {
    start("nostatus");
    pump(io, 400ms);
    for (const auto& e : events) {
        EXPECT_NE(e.kind, Kind::traffic);
    }
}

TEST_F(EngineTest, AProcessThatEndsByItselfIsReportedOnceAndItsDNSRemoved) {
    start("vanish");
    const int before = dnsRemovals;
    ASSERT_TRUE(pumpUntil(io, [&] { return !engine->child(); }));
    pump(io, 300ms);  // a second report would come now
    const auto k = kinds();
    EXPECT_EQ(std::count(k.begin(), k.end(), Kind::exited), 1);
    EXPECT_EQ(k.back(), Kind::exited);
    EXPECT_FALSE(engine->child());
    EXPECT_GT(dnsRemovals, before);
}

TEST_F(EngineTest, StopKillsARuntimeThatIgnoresSIGTERMAfterTheGracePeriod) {
    EngineTiming timing = fast;
    timing.stopGrace = 5s;
    start("stubborn", timing);
    const ProcessHandle process(*engine->child());
    const auto begin = std::chrono::steady_clock::now();
    runUntilDone(io, engine->stop());
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7s);
    EXPECT_TRUE(process.ended());
}

TEST_F(EngineTest, StopWithNothingRunningStillRemovesDNS) {
    engine = makeEngine(fast);
    runUntilDone(io, engine->stop());
    runUntilDone(io, engine->stop());
    EXPECT_EQ(dnsRemovals, 2);
}

TEST_F(EngineTest, ACancelledStartStopsTheRuntime) {
    engine = makeEngine(fast);
    const auto started = spawnStart("silent");
    // Cancelled while it waits for the runtime's verdict.
    ASSERT_TRUE(pumpUntil(io, [&] { return engine->child().has_value() || started->done; }));
    ASSERT_FALSE(started->done);
    started->cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(pumpUntil(io, [&] { return started->done; }));
    ASSERT_TRUE(started->failure);
    EXPECT_THROW(std::rethrow_exception(started->failure), boost::system::system_error);
    EXPECT_FALSE(engine->child());
    EXPECT_EQ(processesRunning(engine->runtime()), 0);
    EXPECT_FALSE(fs::exists(engine->tunnelDirectory()));
}

TEST_F(EngineTest, ANewStartEndsTheOldTunnelFirst) {
    start("connect");
    const ProcessHandle first(*engine->child());
    start("connect");
    EXPECT_TRUE(first.ended());
    EXPECT_EQ(processesRunning(engine->runtime()), 1);
}

TEST_F(EngineTest, ATunnelDirectoryLeftByAKilledHelperIsRemovedAtStartUp) {
    start("connect");
    const fs::path dir = engine->tunnelDirectory();
    // Destroyed without its stop, as a helper killed with SIGKILL never runs
    // it: the runtime goes (here at once, for real with its parent), the
    // directory with the grant's credentials stays.
    engine.reset();
    ASSERT_TRUE(fs::exists(dir / "auth.txt"));
    fs::create_directory(dir / "nested");
    testing::writeFile(dir / "nested" / "file", "x");
    engine = makeEngine(fast);
    engine->removeLeftovers();
    EXPECT_FALSE(fs::exists(dir));
}

// What a leftover may hold besides the engine's own files, and what must
// survive its removal.
struct Leftover {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    bool directoryRemoved;
    friend void PrintTo(const Leftover& c, std::ostream* os) { *os << c.name; }
};

const Leftover leftovers[] = {
    {"LinkInsideIsRemovedNotFollowed",
     [](const fs::path& dir, const fs::path& outside) {
         fs::create_symlink(outside / "secret", dir / "status.txt");
         fs::create_directory_symlink(outside, dir / "nested");
     },
     true},
    {"AFileNotRootsIsLeft",
     [](const fs::path& dir, const fs::path&) {
         testing::writeFile(dir / "planted", "x");
         ASSERT_EQ(::chown((dir / "planted").c_str(), testing::otherUid, testing::otherUid), 0);
     },
     false},
    {"ADirectoryOthersCanWriteIsNotEntered",
     [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir / "open");
         testing::writeFile(dir / "open" / "file", "x");
         ::chmod((dir / "open").c_str(), 0777);
     },
     false},
};

class LeftoverTest : public EngineTest, public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverTest, OnlyRootsOwnEntriesAreRemovedAndNoLinkIsFollowed) {
    const fs::path outside = root / "outside";
    fs::create_directory(outside);
    testing::writeFile(outside / "secret", "keep");
    const fs::path dir = storage() / "tunnel";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    testing::writeFile(dir / "auth.txt", "dev_x\n" + std::string(40, 'c') + "\n");
    GetParam().plant(dir, outside);

    engine = makeEngine(fast);
    engine->removeLeftovers();
    EXPECT_EQ(fs::exists(dir), !GetParam().directoryRemoved);
    EXPECT_FALSE(fs::exists(dir / "auth.txt")) << "the credentials are root's own file";
    EXPECT_EQ(slurp(outside / "secret"), "keep");
    if (!GetParam().directoryRemoved) {
        EXPECT_TRUE(failsWith([&] { start("connect"); }, unsafePath));
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, LeftoverTest, ::testing::ValuesIn(leftovers), testing::CaseName{});

// A tunnel directory that is not the engine's to empty is left as it is.
TEST_F(EngineTest, ATunnelPathThatIsALinkOrNotRootsIsLeftAlone) {
    const fs::path outside = root / "outside";
    const fs::path dir = storage() / "tunnel";
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "someone else's");
        fs::remove_all(dir);
        fs::remove_all(outside);
        fs::create_directory(outside);
        testing::writeFile(outside / "auth.txt", "keep");
        if (link) {
            fs::create_directory_symlink(outside, dir);
        } else {
            fs::create_directory(dir);
            testing::writeFile(dir / "auth.txt", "keep");
            ASSERT_EQ(::chown(dir.c_str(), testing::otherUid, testing::otherUid), 0);
        }
        engine = makeEngine(fast);
        engine->removeLeftovers();
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir)));
        EXPECT_EQ(slurp((link ? outside : dir) / "auth.txt"), "keep");
        EXPECT_TRUE(failsWith([&] { start("connect"); }, unsafePath));
    }
}

struct StatusCase {
    const char* name;
    const char* text;
    std::int64_t received;
    std::int64_t sent;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

const StatusCase statusCases[] = {
    {"BothLines", "TUN/TAP read bytes,100\nTUN/TAP write bytes,250\n", 250, 100},
    {"Neither", "OpenVPN STATISTICS\nEND\n", 0, 0},
    {"LaterLineWins", "TUN/TAP read bytes,1\nTUN/TAP read bytes,7\n", 0, 7},
    {"EmptyFieldsAndLinesDropped", "\n\nTUN/TAP read bytes,,5\n\n", 0, 5},
    {"ThreeFieldsIgnored", "TUN/TAP read bytes,5,6\n", 0, 0},
    {"NotANumberIgnored", "TUN/TAP read bytes,5x\nTUN/TAP write bytes,-3\n", -3, 0},
    {"OutOfRangeIgnored", "TUN/TAP read bytes,99999999999999999999\n", 0, 0},
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, Parses) {
    EXPECT_EQ(parseStatus(GetParam().text),
              EngineEvent::traffic(GetParam().received, GetParam().sent));
}

INSTANTIATE_TEST_SUITE_P(Files, StatusTest, ::testing::ValuesIn(statusCases), testing::CaseName{});

}  // namespace
}  // namespace quorvane::helper
