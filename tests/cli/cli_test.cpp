// Runs the real quorvanectl binary against a fake helper on a real socket.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "core/records/json.hpp"
#include "core/records/protocol.hpp"
#include "core/records/split_tunnel.hpp"
#include "tests/cli/fake_helper.hpp"
#include "tests/support/socket_server.hpp"

extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;

// Makes a node that is usable and listed: available, not a test location and with an address. The
// snapshot below changes one field for each special case it needs.
Node node(std::string id, std::string name, std::string country, std::string code) {
    return Node{.id = std::move(id),
                .locationId = "loc",
                .name = std::move(name),
                .country = std::move(country),
                .countryCode = std::move(code),
                .region = "",
                .hostname = "gw1.vpn.quorvane.com",
                .port = 1194,
                .protocol = "udp",
                .available = true,
                .testing = false,
                .address = "203.0.113.1"};
}

// The five nodes are in no useful order and each stands for a case: Oslo is plain, Lab is a test
// location, Tirana lacks an address and is therefore not listed, Frankfurt is selected and Berlin
// is unavailable. Many expectations further down depend on these ids and names, such as two
// locations in Germany for the ambiguous searches.
Snapshot connectedSnapshot() {
    Snapshot s;
    s.state = "connected";
    s.active = true;
    s.device = Device{"dev-1", "Laptop", "Linux"};
    Node berlin = node("de-ber-1", "Berlin", "Germany", "DE");
    berlin.available = false;
    Node lab = node("lab-1", "Lab", "Austria", "AT");
    lab.testing = true;
    Node hidden = node("al-tia-1", "Tirana", "Albania", "AL");
    hidden.address.reset();
    s.nodes = {node("no-osl-1", "Oslo", "Norway", "NO"), lab, hidden,
               node("de-fra-1", "Frankfurt", "Germany", "DE"), berlin};
    s.selectedNodeId = "de-fra-1";
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. Tests match only 01:02: because the
    // seconds have moved on by the time the program prints them.
    s.connectedAt = std::chrono::system_clock::now() - 3725s;
    // 1,572,864 bytes are 1.5 times 1024 times 1024, shown as 1.5 MB.
    s.download = 1'572'864;
    s.upload = 1024;
    // The fields are given by position. As the tests for set show, the second is changed by
    // ipv4-only and the third by start-at-login. Both differ from what those tests set, so a
    // change can be seen.
    s.preferences = Preferences{true, false, true, "de-fra-1"};
    return s;
}

std::string okReply(const Snapshot& snapshot) {
    return encode(Reply{.ok = true, .snapshot = snapshot});
}

// Answers every command with ok and the connected snapshot, its state
// moved the way the helper would.
std::string defaultScript(const Command& command) {
    // The selected location stays Frankfurt whatever the command asks for. After a connect to Oslo
    // the reply still names Frankfurt, so tests check the location that was asked for in the
    // request and not in the output.
    Snapshot s = connectedSnapshot();
    if (command.operation == "disconnect" || command.operation == "cancel" ||
        command.operation == "deactivate") {
        s.state = command.operation == "deactivate" ? "unactivated" : "disconnected";
        s.connectedAt.reset();
    }
    if (command.operation == "rename" && command.deviceName) {
        s.device->name = *command.deviceName;
    }
    return okReply(s);
}

// The exit value stays at -1 until the process has been collected. A process ended by a signal
// gets 128 plus the signal's number, as a shell reports it.
struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

// What one run of the program needs beyond a helper. Arguments do not include the program's name,
// and variables in env win over the defaults of runCli(). The whileRunning callback is called
// once, on the test's own thread, with the process id, after the input has been written and while
// both outputs are being read.
struct Invocation {
    std::vector<std::string> args{};
    std::string binary = QRV_CLI_BINARY;
    std::string input{};
    std::vector<std::string> env{};
    std::function<void(pid_t)> whileRunning{};
};

// Reads until the end of the stream or an error and then closes the descriptor, which the caller
// must not use again. On a pipe the end comes only when every copy of the writing end is closed.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Starts the program with three pipes, feeds it its input, collects both outputs and waits for it.
// Without a helper the socket variable names a path that does not exist, which is how tests play a
// service that is not running.
Result runCli(const FakeHelper* helper, Invocation call) {
    int in[2], out[2], err[2];
    // With close-on-exec the child keeps only the copies made on descriptors 0, 1 and 2 below,
    // since dup2 clears the flag on a copy. Otherwise it would inherit the writing end of its own
    // input and never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> args{call.binary};
    args.insert(args.end(), call.args.begin(), call.args.end());
    // The call's own variables come first: getenv takes the first match.
    std::vector<std::string> env = call.env;
    // The child gets just this environment and not the test's own, so the language and settings of
    // the machine cannot change the output. Fixing LANG makes the expected texts English unless a
    // call asks for another language.
    env.insert(env.end(), {"LANG=C", "QUORVANE_ROOT=/nonexistent-quorvane-root",
                           "QUORVANE_SOCKET=" +
                               (helper ? helper->socketPath() : "/nonexistent-qrv/helper.sock")});
    // The sanitizer's options are the one thing handed on, so a build with it behaves the same in
    // the child as in the test.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    // These arrays point into the strings above, so neither args nor env may change from here
    // until the spawn. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    for (auto& e : env)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The closes that follow drop the parent's copies of the child's ends. While the parent held a
    // writing end, drain() would wait for an end of stream that never came.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        throw std::runtime_error("spawn failed");
    }
    // The whole input is written before anything is read. That works because the tests send a few
    // bytes, which fit into the pipe's buffer. The close after it gives the program an end of
    // input, so a prompt without an answer ends instead of waiting.
    [[maybe_unused]] auto written = ::write(in[1], call.input.data(), call.input.size());
    ::close(in[1]);
    Result result;
    // Each output has its own thread. Read one after the other, a program that filled the second
    // pipe would block while the test still waited for the first to end.
    std::thread outReader([&] { result.out = drain(out[0]); });
    std::thread errReader([&] { result.err = drain(err[0]); });
    if (call.whileRunning) {
        call.whileRunning(pid);
    }
    // The readers finish when the program's ends are closed, normally at its exit, so the wait
    // below is short. The strings in result may be used only after these joins.
    outReader.join();
    errReader.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit with status 130 and a death by SIGINT, which is signal 2, both read as 130 here. The
    // tests that press Ctrl-C rely on that number.
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Base of every fixture here, the table-driven ones included. A skip inside SetUp() also keeps the
// test's body from running, so a run as an ordinary user reports skipped tests rather than
// failures about trust.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The CLI trusts only a root-owned socket directory and a root peer.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the fake helper must run as root to be trusted";
        }
    }
};

// One row of the command table. The list of operations is compared whole, so an empty list means
// that the helper must not hear anything. The two texts are only searched for, and an empty one
// matches any output.
struct CommandCase {
    const char* name{};
    std::vector<std::string> args{};
    std::string input{};
    std::vector<std::string> operations{};  // what the helper receives, in order
    int exit{};
    std::string outContains{};
    std::string errContains{};
};

class CommandTable : public CliTest, public ::testing::WithParamInterface<CommandCase> {};

// The test framework finds this by the argument's type and uses it in messages. Without it a
// failing row would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.name;
}

TEST_P(CommandTable, SendsTheRequestAndReports) {
    const auto& c = GetParam();
    // Every row has its own helper, so the recorded operations belong to this one run.
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = c.args, .input = c.input});
    EXPECT_EQ(result.exit, c.exit) << result.out << result.err;
    EXPECT_EQ(helper.operations(), c.operations);
    EXPECT_NE(result.out.find(c.outContains), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
}

// Usage errors exit with 2 and expect no operation: the command line is judged before the helper
// is asked. Declining to deactivate, or giving no answer at all, exits with 1 and sends nothing
// either. A connect to an unknown name exits with 1 as well, but only after a status request,
// because the list of locations comes from the helper. The function at the end turns each row's
// name into the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTable,
    ::testing::Values(
        CommandCase{"status", {"status"}, "", {"status"}, 0, "Connected to Frankfurt", ""},
        CommandCase{"statusTraffic", {"status"}, "", {"status"}, 0, "Download:    1.5 MB", ""},
        CommandCase{"statusSession", {"status"}, "", {"status"}, 0, "01:02:", ""},
        CommandCase{
            "statusLocation", {"status"}, "", {"status"}, 0, "Location:    Frankfurt, Germany", ""},
        CommandCase{"disconnect", {"disconnect"}, "", {"disconnect"}, 0, "Disconnected", ""},
        CommandCase{"cancel", {"cancel"}, "", {"cancel"}, 0, "Disconnected", ""},
        CommandCase{"refresh", {"refresh"}, "", {"refresh"}, 0, "Connected", ""},
        CommandCase{
            "rename", {"rename", "Work laptop"}, "", {"rename"}, 0, "This device: Work laptop", ""},
        CommandCase{"renameNeedsName", {"rename"}, "", {}, 2, "", "needs more arguments"},
        CommandCase{"deactivateDeclined", {"deactivate"}, "n\n", {}, 1, "", "Not removed"},
        CommandCase{"deactivateNoAnswer", {"deactivate"}, "", {}, 1, "", "Not removed"},
        CommandCase{
            "deactivateConfirmed", {"deactivate"}, "y\n", {"deactivate"}, 0, "Not activated", ""},
        CommandCase{"deactivateYes", {"deactivate", "--yes"}, "", {"deactivate"}, 0, "", ""},
        CommandCase{"unknownCommand", {"frobnicate"}, "", {}, 2, "", "'frobnicate'"},
        CommandCase{"unknownOption", {"status", "--jsn"}, "", {}, 2, "", "'--jsn'"},
        CommandCase{"extraArgument", {"disconnect", "now"}, "", {}, 2, "", "'now'"},
        CommandCase{"setUnknown", {"set", "turbo", "on"}, "", {}, 2, "", "'turbo'"},
        CommandCase{"setBadValue", {"set", "ipv4-only", "maybe"}, "", {}, 2, "", "'maybe'"},
        CommandCase{"connectNoMatch",
                    {"connect", "Frnkfurt"},
                    "",
                    {"status"},
                    1,
                    "",
                    "no location matches 'Frnkfurt'; the closest:\n  de-fra-1  Frankfurt, Germany"},
        CommandCase{"help", {"--help"}, "", {}, 0, "connect [LOCATION]", ""},
        CommandCase{"commandHelp", {"set", "--help"}, "", {}, 0, "auto-reconnect", ""},
        CommandCase{"noCommand", {}, "", {}, 2, "", "Usage:"},
        // GNU style: short options, --option=value, options after the
        // command, unique abbreviations, "--" ending the options.
        CommandCase{"shortHelp", {"-h"}, "", {}, 0, "connect [LOCATION]", ""},
        CommandCase{
            "commandShortHelp", {"connect", "-h"}, "", {}, 0, "Usage: quorvanectl connect", ""},
        CommandCase{"helpTopic", {"help", "set"}, "", {}, 0, "auto-reconnect", ""},
        CommandCase{"version", {"--version"}, "", {}, 0, "quorvanectl 0.", ""},
        CommandCase{"shortVersion", {"-V"}, "", {}, 0, "quorvanectl 0.", ""},
        CommandCase{"abbreviatedVersion", {"--vers"}, "", {}, 0, "quorvanectl 0.", ""},
        CommandCase{"optionWithEquals",
                    {"activate", "--name=Work laptop"},
                    "CODE\n",
                    {"status", "activate"},
                    0,
                    "",
                    ""},
        CommandCase{"abbreviatedFlag", {"deactivate", "--y"}, "", {"deactivate"}, 0, "", ""},
        CommandCase{"flagWithValue", {"deactivate", "--yes=no"}, "", {}, 2, "", "takes no value"},
        CommandCase{"missingValue", {"activate", "--name"}, "", {}, 2, "", "needs a value"},
        CommandCase{"unknownShort", {"status", "-x"}, "", {}, 2, "", "'-x'"},
        CommandCase{
            "endOfOptions", {"rename", "--", "--odd name"}, "", {"rename"}, 0, "--odd name", ""}),
    [](const ::testing::TestParamInfo<CommandCase>& row) { return std::string(row.param.name); });

TEST_F(CliTest, EveryCommandHasItsOwnHelp) {
    for (const char* command : {"status", "locations", "activate", "connect", "disconnect",
                                "cancel", "refresh", "rename", "set", "diagnose", "deactivate"}) {
        // No helper is given, so help has to work on a machine where the service is not running.
        const Result result = runCli(nullptr, {.args = {command, "--help"}});
        EXPECT_EQ(result.exit, 0) << command;
        EXPECT_NE(result.out.find(std::string("Usage: quorvanectl ") + command), std::string::npos)
            << result.out;
    }
}

// Keys this version does not know pass through; times become ISO 8601.
TEST_F(CliTest, StatusJsonIsTheSnapshotAsSentWithItsTimesAsText) {
    Snapshot connected = connectedSnapshot();
    // 2026-12-20 16:10:34.250 UTC.
    connected.connectedAt = SystemTime{std::chrono::milliseconds{1'797'783'034'250}};
    // The reply is put together as JSON by hand from here on. A field that Snapshot does not know
    // could not be sent through encode(), which only writes the fields of the type.
    Json snapshot = connected.toJson();
    snapshot["newerField"] = {{"x", 1}};
    FakeHelper helper([&](const Command&) {
        return dumpJson(Json{{"ok", true}, {"snapshot", snapshot}});
    });
    // The option is accepted on either side of the command, and both orders must give the same
    // object.
    for (const auto& args : {std::vector<std::string>{"status", "--json"},
                             std::vector<std::string>{"--json", "status"}}) {
        const Result result = runCli(&helper, {.args = args});
        EXPECT_EQ(result.exit, 0) << result.err;
        // The whole object is compared with what was sent, apart from one rewritten time and one
        // added key. This catches a field that is dropped or renamed as well as one that is wrong.
        Json expected = snapshot;
        expected["connectedAt"] = "2026-12-20T16:10:34.250Z";
        // Beside the helper's keys, what `status` words: the state on screen.
        expected["protection"] = {{"state", "connected"}, {"blocked", false}, {"reason", nullptr}};
        EXPECT_EQ(Json::parse(result.out), expected);
    }
}

TEST_F(CliTest, CommandsThatChangeSomethingPrintTheirSnapshotAsJson) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"connect", "oslo", "--json"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    const Json printed = Json::parse(result.out);
    EXPECT_EQ(printed["state"], "connected");
    ASSERT_TRUE(printed["connectedAt"].is_string()) << printed;
    // The milliseconds are optional because a time on a full second is printed without them, as in
    // 2100-01-01T00:00:00Z further down.
    EXPECT_TRUE(std::regex_match(printed["connectedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z)")))
        << printed["connectedAt"];
}

// The code is a JSON value and not a string because a refusal that carries no code must be printed
// as null.
struct JsonErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<Reply> reply;  // what the helper answers a command; none: no helper
    int exit;
    Json code;
    std::string errorContains;
};

class JsonErrors : public CliTest, public ::testing::WithParamInterface<JsonErrorCase> {};

void PrintTo(const JsonErrorCase& c, std::ostream* out) {
    *out << c.name;
}

// With --json every failure is one JSON object on standard output and the
// exit status is the one the failure has without it.
TEST_P(JsonErrors, AreOneObjectOnStandardOutput) {
    const auto& c = GetParam();
    // Made only for rows that have a reply. For the others the pointer passed to runCli() is null,
    // which stands for a service that is not running.
    std::optional<FakeHelper> helper;
    if (c.reply) {
        helper.emplace([&](const Command& command) {
            // A status request always succeeds with the row's snapshot. The program needs it to
            // look up a location, so the row's refusal is kept for the command that follows.
            if (command.operation == "status") {
                Snapshot s = c.reply->snapshot;
                return okReply(s);
            }
            return encode(*c.reply);
        });
    }
    const Result result = runCli(helper ? &*helper : nullptr, {.args = c.args});
    EXPECT_EQ(result.exit, c.exit) << result.out << result.err;
    // With exceptions turned off, unreadable text gives a discarded value, which is no object. The
    // next check then fails and shows the output instead of ending the test with an exception.
    const Json printed = Json::parse(result.out, nullptr, false);
    ASSERT_TRUE(printed.is_object()) << result.out;
    EXPECT_EQ(printed["ok"], false);
    EXPECT_EQ(printed["code"], c.code);
    ASSERT_TRUE(printed["error"].is_string()) << printed;
    const std::string error = printed["error"].get<std::string>();
    EXPECT_NE(error.find(c.errorContains), std::string::npos) << printed;
    // One sentence, as the manual promises: no line breaks, no table.
    EXPECT_EQ(error.find('\n'), std::string::npos) << printed;
    // Two spaces stand between the id and the name in the lists meant for people, as in "de-fra-1
    // Frankfurt, Germany". Finding them here would mean that such a list had slipped into the
    // sentence.
    EXPECT_EQ(error.find("  "), std::string::npos) << printed;
    // A script reads one stream, so nothing may be left on standard error, not even a copy of the
    // message.
    EXPECT_EQ(result.err, "");
}

Reply refusal(std::optional<std::string> error, std::optional<std::string> code) {
    return Reply{.ok = false, .snapshot = connectedSnapshot(), .error = error, .code = code};
}

Reply answered(Snapshot snapshot) {
    return Reply{.ok = true, .snapshot = std::move(snapshot)};
}

// The exit status tells the kinds of failure apart: 2 for a wrong command line, 3 for a helper
// that cannot be reached, 4 for a refusal with the service's code and 1 for the rest. The key
// named code is the service's own, such as 403, or a word for what the program found by itself, or
// null when the helper refused without giving one.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonErrors,
    ::testing::Values(JsonErrorCase{"usage",
                                    {"--json", "frobnicate"},
                                    answered(connectedSnapshot()),
                                    2,
                                    "USAGE",
                                    "'frobnicate'"},
                      JsonErrorCase{"usageAfter",
                                    {"set", "turbo", "on", "--json"},
                                    answered(connectedSnapshot()),
                                    2,
                                    "USAGE",
                                    "'turbo'"},
                      JsonErrorCase{"serviceRefused",
                                    {"--json", "refresh"},
                                    refusal("Your plan has ended.", "403"),
                                    4,
                                    "403",
                                    "Your plan has ended."},
                      JsonErrorCase{
                          "helperRefused",
                          {"--json", "connect", "oslo"},
                          refusal("Please finish or cancel the current operation.", std::nullopt),
                          1,
                          nullptr,
                          "finish or cancel"},
                      JsonErrorCase{"noHelper",
                                    {"status", "--json"},
                                    std::nullopt,
                                    3,
                                    "HELPER_UNAVAILABLE",
                                    "sudo systemctl enable --now quorvane-helper"},
                      JsonErrorCase{"notActivated",
                                    {"connect", "--json"},
                                    answered(Snapshot{}),
                                    1,
                                    "NOT_ACTIVATED",
                                    "activate"},
                      JsonErrorCase{"noSuchLocation",
                                    {"connect", "Atlantis", "--json"},
                                    answered(connectedSnapshot()),
                                    1,
                                    "NO_LOCATION",
                                    "'Atlantis'"},
                      JsonErrorCase{"closestLocations",
                                    {"connect", "Germnay", "--json"},
                                    answered(connectedSnapshot()),
                                    1,
                                    "NO_LOCATION",
                                    "the closest: de-ber-1, de-fra-1"},
                      JsonErrorCase{"ambiguousLocation",
                                    {"connect", "Ger", "--json"},
                                    answered(connectedSnapshot()),
                                    1,
                                    "AMBIGUOUS_LOCATION",
                                    "name one by its id: "}),
    [](const ::testing::TestParamInfo<JsonErrorCase>& row) { return std::string(row.param.name); });

TEST_F(CliTest, ALocationThatMatchesNothingListsTheClosestForScripts) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"connect", "Germnay", "--json"}});
    EXPECT_EQ(result.exit, 1);
    // The misspelled "Germnay" is close to Germany and so brings both German locations, in the
    // order of the list. The inner parentheses keep the comma inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(Json::parse(result.out)["candidates"], (Json{"de-ber-1", "de-fra-1"}));
}

TEST_F(CliTest, ConnectBeforeActivationSaysActivateFirst) {
    // A default snapshot has no device, which is how a computer that was never activated looks.
    FakeHelper helper([](const Command&) { return okReply(Snapshot{}); });
    const Result result = runCli(&helper, {.args = {"connect"}});
    EXPECT_EQ(result.exit, 1);
    EXPECT_NE(result.err.find("activate it first with 'quorvanectl activate'"), std::string::npos)
        << result.err;
    // Such a snapshot has no locations either. The missing activation has to be noticed first, or
    // the user would be told about a location that cannot be found.
    EXPECT_EQ(result.err.find("no location"), std::string::npos) << result.err;
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"status"}));
}

TEST_F(CliTest, StatusWhileSwitchingSaysSwitching) {
    // All three states lie between connected and disconnected, so the output must claim neither.
    // The helper is made inside the loop because its script refers to the loop's variable.
    for (const char* state : {"switching", "connecting", "reconnecting"}) {
        FakeHelper helper([&](const Command&) {
            Snapshot s = connectedSnapshot();
            s.state = state;
            return okReply(s);
        });
        const Result result = runCli(&helper, {.args = {"status"}});
        EXPECT_EQ(result.exit, 0) << result.err;
        EXPECT_EQ(result.out.find("Ready to connect"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Connected to"), std::string::npos) << result.out;
    }
    FakeHelper helper([&](const Command&) {
        Snapshot s = connectedSnapshot();
        s.state = "switching";
        return okReply(s);
    });
    EXPECT_TRUE(runCli(&helper, {.args = {"status"}}).out.starts_with("Switching\n"));
}

TEST_F(CliTest, StatusSaysWhyTheTunnelIsDown) {
    FakeHelper helper([](const Command&) {
        Snapshot s = connectedSnapshot();
        s.state = "disconnected";
        s.connectedAt.reset();
        // The message ends with the sequence that clears a terminal's screen, to see what becomes
        // of control characters.
        s.message = "The gateway did not answer. Choose another location.\x1b[2J";
        return okReply(s);
    });
    const Result result = runCli(&helper, {.args = {"status"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    // The searched text stops before the escape sequence. The form in which that is shown is not
    // fixed here, only that the raw character is gone.
    EXPECT_NE(result.out.find("(The gateway did not answer. Choose another location."),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos)
        << "control characters reach the terminal";
    FakeHelper quiet([](const Command&) { return okReply(connectedSnapshot()); });
    // Without a message there must be no empty pair of brackets after the state.
    EXPECT_EQ(runCli(&quiet, {.args = {"status"}}).out.find(" ("), std::string::npos);
}

// A block is never "Disconnected": status names it, says why and whether
// the helper tries again, once, in text and in JSON alike.
TEST_F(CliTest, StatusSaysTheBlockAndWhatComesNext) {
    const std::string notice =
        "Traffic is blocked until the VPN is back. Disconnect to lift the block.";
    // The first two rows have the same message and differ only in automatic reconnecting, which
    // decides between "stays blocked while Quorvane reconnects" and "will not come back by
    // itself". In the third row there is no message and the preference alone makes the block.
    struct Case {
        std::string message;
        bool autoReconnect, lockdown;
        std::string state, text, reason;
    } const cases[] = {
        {notice, true, false, "blocked", "Blocked\n",
         "The VPN connection dropped. Traffic stays blocked while Quorvane reconnects."},
        {notice, false, false, "blocked", "Blocked\n",
         "The VPN connection dropped and will not come back by itself."},
        {"", true, true, "lockdown", "Blocked while disconnected\n",
         "Traffic outside the VPN is blocked while disconnected."},
    };
    for (const auto& c : cases) {
        FakeHelper helper([&](const Command&) {
            Snapshot s = connectedSnapshot();
            s.state = "disconnected";
            s.connectedAt.reset();
            s.message = c.message;
            s.preferences.autoReconnect = c.autoReconnect;
            s.preferences.blockWhenDisconnected = c.lockdown;
            return okReply(s);
        });
        const std::string out = runCli(&helper, {.args = {"status"}}).out;
        EXPECT_TRUE(out.starts_with(c.text)) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        // The word must not appear with a capital. The lockdown heading "Blocked while
        // disconnected" contains it in small letters and passes.
        EXPECT_EQ(out.find("Disconnected"), std::string::npos) << out;
        // The helper's sentence is already expressed by the reason, so printing it as the usual
        // message in brackets would say the same thing twice.
        EXPECT_EQ(out.find(notice), std::string::npos) << "said twice: " << out;
        const Json printed = Json::parse(runCli(&helper, {.args = {"status", "--json"}}).out);
        EXPECT_EQ(printed["state"], "disconnected") << "the helper's own key stays";
        EXPECT_EQ(printed["protection"]["state"], c.state);
        EXPECT_EQ(printed["protection"]["blocked"], true);
        // The reason in JSON holds the same sentence as the text output, so both are checked
        // against one string.
        EXPECT_NE(printed["protection"]["reason"].get<std::string>().find(c.reason),
                  std::string::npos);
    }
}

// The progress of a connect goes to standard error a line at a time, also
// when that is a pipe, and the summary leaves out all but the last events.
TEST_F(CliTest, ConnectProgressIsWholeLinesOnAPipe) {
    FakeHelper helper([](const Command& command) {
        Snapshot s = connectedSnapshot();
        if (command.operation == "connect") {
            // The connect is held back long enough for a progress request to be answered with
            // switching before the reply comes.
            std::this_thread::sleep_for(1500ms);
            return okReply(s);
        }
        s.state = "switching";
        return okReply(s);
    });
    const Result result = runCli(&helper, {.args = {"connect", "oslo"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    // The output is compared exactly: one line for the one state, however many times it was polled
    // in between, and no codes for redrawing a line, which would only be noise in a pipe.
    EXPECT_EQ(result.err, "Switching\u2026\n");
}

// Declared ahead because the test below uses it and the definition stands after that test.
Diagnostics brokenGateway();

TEST_F(CliTest, DiagnoseSummarisesTheEventsAndFullShowsThemAll) {
    FakeHelper helper([](const Command& command) {
        Reply reply{.ok = true, .snapshot = connectedSnapshot()};
        if (command.operation == "diagnostics") {
            reply.diagnostics = brokenGateway();
            // Adds 400 tunnel lines and, at 0, 100, 200 and 300, four command events. With the
            // state event from brokenGateway() that makes 405 events, 5 of them the helper's own.
            // The summary keeps those 5 and the last 6 tunnel lines, 394 to 399, so it leaves out
            // 400 minus 6, which is the 394 expected below.
            for (int i = 0; i < 400; ++i) {
                reply.diagnostics->events.push_back(
                    Event{.kind = "tunnel", .text = "tunnel log line " + std::to_string(i)});
                if (i % 100 == 0) {
                    reply.diagnostics->events.push_back(
                        Event{.kind = "command", .text = "command " + std::to_string(i)});
                }
            }
        }
        return encode(reply);
    });
    const Result summary = runCli(&helper, {.args = {"diagnose"}});
    EXPECT_NE(summary.out.find("Problem: "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("Fix: The gateway did not answer."), std::string::npos);
    // The helper's own events stay, the first one included; of the tunnel's
    // log only the last lines.
    EXPECT_NE(summary.out.find("disconnected -> connecting"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("command 0\n"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("tunnel log line 399"), std::string::npos);
    EXPECT_NE(summary.out.find("tunnel log line 394\n"), std::string::npos);
    // Together with the line above this fixes the cut exactly: 394 is the first tunnel line shown
    // and 393 the last one left out.
    EXPECT_EQ(summary.out.find("tunnel log line 393\n"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("394 other events left out"), std::string::npos) << summary.out;
    const auto lines = std::count(summary.out.begin(), summary.out.end(), '\n');
    // A bound on the whole output, so that the summary stays readable at a glance even if a
    // heading is added. The full form has more than 400 lines.
    EXPECT_LT(lines, 40) << summary.out;
    const Result full = runCli(&helper, {.args = {"diagnose", "--full"}});
    EXPECT_NE(full.out.find("tunnel log line 0\n"), std::string::npos);
    EXPECT_EQ(full.out.find("left out"), std::string::npos);
}

// One check for each status the output has to word: fine, failed with advice, and unavailable. The
// time is fixed so that two calls give equal reports, which the comparison with sent in the next
// test relies on.
Diagnostics brokenGateway() {
    const SystemTime at{std::chrono::seconds{1'797'000'000}};  // 2026-12-12 ... UTC
    return Diagnostics{
        .at = at,
        .checks = {Check{.name = "helper", .status = "ok", .detail = "Installed and trusted."},
                   Check{
                       .name = "gateway",
                       .status = "failed",
                       .detail = "The gateway Frankfurt (de-fra-1), UDP port 1194 did not answer.",
                       .fix = "The gateway did not answer. Choose another location."},
                   Check{.name = "firewall", .status = "unavailable", .detail = "No policy."}},
        .events = {Event{.at = at, .kind = "state", .text = "disconnected -> connecting"}},
    };
}

TEST_F(CliTest, DiagnoseLeadsWithTheProblemAndItsFix) {
    FakeHelper helper([](const Command& command) {
        Reply reply{.ok = true, .snapshot = connectedSnapshot()};
        if (command.operation == "diagnostics") {
            reply.diagnostics = brokenGateway();
        }
        return encode(reply);
    });
    const Result text = runCli(&helper, {.args = {"diagnose"}});
    // The exit status follows the checks and not the request, which succeeded, so a script can
    // test the health of the connection without reading the output.
    EXPECT_EQ(text.exit, 1) << "a check failed";
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"diagnostics"}));
    // The problem's line joins the failed check's detail and its fix into one sentence after
    // another.
    EXPECT_NE(text.out.find("Problem: The gateway Frankfurt (de-fra-1), UDP port 1194 did not "
                            "answer. The gateway did not answer. Choose another location.\n"),
              std::string::npos)
        << text.out;
    // The columns are padded to their longest entry. FAILED is six characters wide, so n/a gets
    // three more spaces, and gateway gets one more than firewall, which is a character longer.
    EXPECT_NE(text.out.find("  FAILED gateway   The gateway Frankfurt"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  n/a    firewall  No policy."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  state    disconnected -> connecting"), std::string::npos)
        << text.out;

    const Result json = runCli(&helper, {.args = {"diagnose", "--json"}});
    EXPECT_EQ(json.exit, 1);
    const Json printed = Json::parse(json.out);
    const Json sent = brokenGateway().toJson();
    EXPECT_EQ(printed["checks"], sent["checks"]);
    EXPECT_TRUE(printed["at"].is_string()) << printed["at"];
    // Sizes are compared before the loop, because a loop over an empty list would pass without
    // checking anything.
    ASSERT_EQ(printed["events"].size(), sent["events"].size());
    for (const auto& event : printed["events"]) {
        // The helper sends its times as numbers. In the printed JSON those of the events must have
        // become text, just like the time of the report itself.
        EXPECT_TRUE(event["at"].is_string()) << event;
    }
}

TEST_F(CliTest, DiagnoseOfAHealthyMachineSucceedsAndAnOldHelperIsReported) {
    FakeHelper healthy([](const Command&) {
        Reply reply{.ok = true, .snapshot = connectedSnapshot()};
        // The report has one passing check and no events, the least a healthy helper can send.
        reply.diagnostics = Diagnostics{
            .checks = {Check{.name = "helper", .status = "ok", .detail = "Installed."}}};
        return encode(reply);
    });
    const Result fine = runCli(&healthy, {.args = {"diagnose"}});
    EXPECT_EQ(fine.exit, 0) << fine.out << fine.err;
    EXPECT_NE(fine.out.find("No problem found."), std::string::npos) << fine.out;

    // Plays a helper that does not know the diagnostics request. Its refusal must come through as
    // an error with its own sentence and not as a report without problems.
    FakeHelper old([](const Command&) {
        return encode(
            Reply{.ok = false, .snapshot = connectedSnapshot(), .error = "Unknown command."});
    });
    const Result refused = runCli(&old, {.args = {"diagnose"}});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("Unknown command."), std::string::npos) << refused.err;
}

TEST_F(CliTest, LocationsAreSortedAndMarked) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"locations"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    // The German locations come before the Norwegian one and Berlin before Frankfurt. The test
    // location stands last although Austria would sort first, and under a general name instead of
    // its own. Tirana is missing because it has no address. The star marks the selected location,
    // and the ids are padded to one width.
    EXPECT_EQ(result.out,
              "  de-ber-1  Berlin, Germany \u00B7 Unavailable\n"
              "* de-fra-1  Frankfurt, Germany\n"
              "  no-osl-1  Oslo, Norway\n"
              "  lab-1     Internal test location\n");
}

TEST_F(CliTest, LocationsUseTheUsersLanguage) {
    FakeHelper helper(defaultScript);
    // LANGUAGE takes precedence over the LANG=C that runCli() sets, so this one variable is enough
    // to change the language. The country is translated while the city's name stays.
    const Result result = runCli(&helper, {.args = {"locations"}, .env = {"LANGUAGE=de_DE.UTF-8"}});
    EXPECT_NE(result.out.find("Frankfurt, Deutschland"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Oslo, Norwegen"), std::string::npos) << result.out;
}

TEST_F(CliTest, LocationsJsonListsTheShownNodesInOrder) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"locations", "--json"}});
    std::vector<std::string> ids;
    for (const auto& item : Json::parse(result.out)) {
        ids.push_back(item["id"]);
    }
    // The order is that of the text list, with the test location last and the hidden one left out,
    // so a script and a person see the same choice.
    EXPECT_EQ(ids, (std::vector<std::string>{"de-ber-1", "de-fra-1", "no-osl-1", "lab-1"}));
}

TEST_F(CliTest, WhatTheHelperSendsNeverDrivesTheTerminal) {
    // Holds a sequence that clears the screen, one that sets the window's title and ends with a
    // bell, a line break that would forge a line of its own, and the mark that reverses the
    // reading direction, which can make a name look like another.
    const std::string hostile =
        "\x1b[2J\x1b]0;owned\x07\nRoot\xe2\x80\xae"
        "txt";
    FakeHelper helper([&](const Command& command) {
        Snapshot s = connectedSnapshot();
        for (auto& n : s.nodes) {
            n.name = hostile;
        }
        s.device->name = hostile;
        // The error sentence of a refusal takes another way to the terminal, through standard
        // error, so it gets colour codes and a carriage return of its own.
        if (command.operation == "refresh") {
            return encode(Reply{.ok = false, .snapshot = s, .error = "\x1b[31mred\x1b[0m\r"});
        }
        return okReply(s);
    });
    // Looks for the raw characters only. Line breaks are left out because normal output has them,
    // and the count of lines further down covers those.
    const auto clean = [](const std::string& text) {
        return text.find_first_of("\x1b\x07\r") == std::string::npos &&
               text.find("\xe2\x80\xae") == std::string::npos;
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"locations"},
          std::vector<std::string>{"status", "--json"},
          std::vector<std::string>{"locations", "--json"}, std::vector<std::string>{"refresh"}}) {
        const Result result = runCli(&helper, {.args = args});
        EXPECT_TRUE(clean(result.out)) << args[0] << ": " << result.out;
        EXPECT_TRUE(clean(result.err)) << args[0] << ": " << result.err;
    }
    const Result listed = runCli(&helper, {.args = {"locations"}});
    // Dangerous characters are made visible as their code points rather than removed, so the odd
    // name can still be recognised.
    EXPECT_NE(listed.out.find("\\u001B[2J\\u001B]0;owned\\u0007\\u000ARoot\\u202Etxt"),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4) << "one line a location";
    const Result json = runCli(&helper, {.args = {"locations", "--json"}});
    // In JSON the escapes are part of the format, and parsing restores the exact name. The output
    // is harmless to a terminal and yet loses nothing.
    EXPECT_EQ(Json::parse(json.out)[0]["name"], hostile) << "JSON still carries the name exactly";
}

// A name that itself reads like the description's placeholder is put in
// once: the status line does not search what it inserted.
TEST_F(CliTest, ALocationNamedLikeThePlaceholderIsShownAsItIs) {
    FakeHelper helper([](const Command&) {
        Snapshot s = connectedSnapshot();
        for (auto& n : s.nodes) {
            // If the program replaced the placeholder again in text it had already inserted, a
            // name like this would be filled with itself or vanish.
            n.name = "{0}{0}";
        }
        return okReply(s);
    });
    const Result result = runCli(&helper, {.args = {"status"}});
    EXPECT_EQ(result.exit, 0);
    EXPECT_NE(result.out.find("\nConnected to {0}{0}\n"), std::string::npos) << result.out;
}

TEST_F(CliTest, ActivateReadsTheCodeFromStandardInput) {
    FakeHelper helper(defaultScript);
    const Result result =
        runCli(&helper, {.args = {"activate", "--name", "Work"}, .input = "  QRV-1234-ABCD \n"});
    EXPECT_EQ(result.exit, 0) << result.err;
    const auto requests = helper.requests();
    // The first request is a status and the second the activation. The size is asserted first so
    // that indexing cannot go past the end.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].operation, "activate");
    // The blanks around the code and the line break are stripped before it is sent, as they easily
    // come along when a code is pasted.
    EXPECT_EQ(requests[1].activationCode, "QRV-1234-ABCD");
    EXPECT_EQ(requests[1].deviceName, "Work");
}

// Runs the CLI on a pseudo-terminal, answers its first prompt with
// `typed` and returns everything the terminal showed.
struct TerminalRun {
    std::string screen;
    // Whether the terminal shows typed characters once the program has ended. False also covers a
    // terminal whose settings could not be read.
    bool echoAfterwards = false;
};

TerminalRun runOnTerminalFull(const FakeHelper& helper, std::vector<std::string> args,
                              const std::string& prompt, const std::string& typed) {
    std::vector<std::string> words{QRV_CLI_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env{"LANG=C", "QUORVANE_ROOT=/nonexistent-quorvane-root",
                                 "QUORVANE_SOCKET=" + helper.socketPath()};
    // Everything the child needs is prepared before the fork. The helper's threads are running,
    // and in the child of a process with threads only a few calls are allowed before the exec.
    // Allocating memory is not among them.
    std::vector<char*> argv, envp;
    for (auto& w : words)
        argv.push_back(w.data());
    for (auto& e : env)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int master = -1;
    // The child gets the new terminal as its input, output and controlling terminal. That makes
    // the program prompt as it would for a person and lets a typed Ctrl-C become a signal.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string screen;
    char buffer[1024];
    bool answered = false;
    // On Linux, reading the master side fails once the last process on the other side has closed
    // it, so the loop ends on an error and not on a regular end of file.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
        screen.append(buffer, static_cast<std::size_t>(n));
        // The search covers all text so far because a prompt may arrive in pieces. The flag is
        // needed since the prompt remains in that text and would otherwise be answered again after
        // every read.
        if (!answered && screen.find(prompt) != std::string::npos) {
            answered = true;
            [[maybe_unused]] auto written = ::write(master, typed.data(), typed.size());
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Asked through the master after the program has ended but before the descriptor is closed,
    // which would take the terminal and its settings with it.
    termios settings{};
    const bool echo = ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    ::close(master);
    return {screen, echo};
}

std::string runOnTerminal(const FakeHelper& helper, std::vector<std::string> args,
                          const std::string& prompt, const std::string& typed) {
    return runOnTerminalFull(helper, std::move(args), prompt, typed).screen;
}

TEST_F(CliTest, ActivatePromptDoesNotEchoTheCode) {
    FakeHelper helper(defaultScript);
    const std::string screen = runOnTerminal(helper, {"activate", "--name", "Desk"},
                                             "Activation code: ", "QRV-SECRET-42\n");
    // With echo on, the terminal itself would repeat the typed characters and they would be part
    // of the screen. Their absence shows that echo was already off when the prompt appeared.
    EXPECT_EQ(screen.find("QRV-SECRET-42"), std::string::npos) << screen;
    const auto requests = helper.requests();
    // Shows that the code really was read. Without this the check above would also pass if the
    // program had ended at the prompt.
    ASSERT_EQ(requests.size(), 2u) << screen;
    EXPECT_EQ(requests[1].activationCode, "QRV-SECRET-42");
}

TEST_F(CliTest, CtrlCAtTheSilentPromptGivesTheTerminalItsEchoBack) {
    FakeHelper helper(defaultScript);
    // Ctrl-C typed on the terminal: the line discipline turns it into SIGINT.
    const TerminalRun run = runOnTerminalFull(helper, {"activate"}, "Activation code: ", "\x03");
    // The program turned the echo off for the prompt. If the signal ended it without restoring
    // that, the user's shell would go on without showing what is typed.
    EXPECT_TRUE(run.echoAfterwards) << run.screen;
    // Only the status from before the prompt was sent. An interrupted prompt must not lead to an
    // activation.
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"status"}));
}

TEST_F(CliTest, DeactivateAsksOnTheTerminal) {
    FakeHelper helper(defaultScript);
    const std::string screen = runOnTerminal(helper, {"deactivate"}, "[y/N]", "y\n");
    EXPECT_NE(screen.find("Remove this computer from your account?"), std::string::npos) << screen;
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"deactivate"}));
}

TEST_F(CliTest, ActivateOffersTheSuggestedNameAfterARevokedSignIn) {
    FakeHelper helper([](const Command&) {
        Snapshot s;
        // There is no device any more, but the helper still remembers the name this computer had.
        // As the run gives no name option, that name is the one to send.
        s.reauthRequired = true;
        s.suggestedDeviceName = "Old laptop";
        return okReply(s);
    });
    runCli(&helper, {.args = {"activate"}, .input = "CODE\n"});
    const auto requests = helper.requests();
    // The run's own result is not looked at, because this helper goes on answering with a snapshot
    // that is not activated.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].deviceName, "Old laptop");
}

TEST_F(CliTest, ActivateNeverTakesTheCodeAsAnArgument) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"activate", "SECRET-CODE-99"}});
    EXPECT_EQ(result.exit, 2);
    EXPECT_TRUE(helper.requests().empty());
    // An argument can be seen in the list of processes and remains in the shell's history. The
    // program refuses it before asking the helper, and the error must not print the code once
    // more.
    EXPECT_EQ(result.err.find("SECRET-CODE-99"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("standard input"), std::string::npos) << result.err;

    const Result empty = runCli(&helper, {.args = {"activate"}, .input = "\n"});
    EXPECT_EQ(empty.exit, 2);
    // The first run sent nothing, as checked above, so the one status in this list comes from the
    // run with an empty code, which then stopped without an activation.
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"status"}));
}

// The words are tried against ids, names and countries without regard to case: "fra" finds
// Frankfurt by its name and "NORW" Oslo by its country. Without a word the selected location is
// used.
TEST_F(CliTest, ConnectFindsALocationByIdOrUniquePrefix) {
    struct Case {
        std::vector<std::string> args;
        std::string nodeId;
    } const cases[] = {
        {{"connect", "no-osl-1"}, "no-osl-1"},
        {{"connect", "fra"}, "de-fra-1"},
        {{"connect", "NORW"}, "no-osl-1"},
        {{"connect"}, "de-fra-1"},
    };
    for (const auto& c : cases) {
        FakeHelper helper(defaultScript);
        const Result result = runCli(&helper, {.args = c.args});
        EXPECT_EQ(result.exit, 0) << result.err;
        std::optional<std::string> sent;
        // The connect is searched for because a status comes before it, and progress requests may
        // follow while it runs.
        for (const auto& command : helper.requests()) {
            if (command.operation == "connect") {
                sent = command.nodeId;
            }
        }
        EXPECT_EQ(sent, c.nodeId) << c.args.back();
        // Frankfurt is right in every row, Oslo included, since the default script always answers
        // with that location selected.
        EXPECT_NE(result.out.find("Connected to Frankfurt"), std::string::npos) << result.out;
    }
}

TEST_F(CliTest, ConnectByAmbiguousPrefixListsTheCandidates) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"connect", "Ger"}});
    EXPECT_EQ(result.exit, 1);
    EXPECT_NE(result.err.find("'Ger' matches several locations"), std::string::npos);
    EXPECT_NE(result.err.find("de-fra-1  Frankfurt, Germany"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("de-ber-1  Berlin, Germany"), std::string::npos) << result.err;
    // No connect may be sent on a guess: with two matches the program lists them and stops after
    // the status.
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"status"}));
}

TEST_F(CliTest, CtrlCDuringConnectSendsCancel) {
    std::mutex mutex;
    std::condition_variable cancelled;
    bool cancelSeen = false;
    FakeHelper helper([&](const Command& command) {
        Snapshot s = connectedSnapshot();
        if (command.operation == "connect") {
            // The attempt runs until the cancel arrives, then ends cancelled.
            std::unique_lock lock(mutex);
            // The flag is tested together with the wait, so a cancel that came in earlier is not
            // missed. The limit of 30 seconds turns a cancel that never comes into a failed test
            // instead of a hanging one.
            cancelled.wait_for(lock, 30s, [&] { return cancelSeen; });
            s.state = "disconnected";
            return encode(Reply{.ok = true, .snapshot = s, .code = "CANCELLED"});
        }
        if (command.operation == "cancel") {
            {
                std::lock_guard lock(mutex);
                // Set under the same mutex the waiting connect uses. Without it the notification
                // could fall between that thread's test of the flag and its going to sleep, and be
                // lost.
                cancelSeen = true;
            }
            cancelled.notify_all();
        }
        s.state = "connecting";
        return okReply(s);
    });
    const Result result =
        runCli(&helper, {.args = {"connect", "oslo"}, .whileRunning = [&](pid_t pid) {
                             // The signal is sent only when the helper has the connect in hand.
                             // Sent earlier, there would be no attempt to cancel. A failed
                             // assertion leaves just this callback, and the test then goes on to
                             // collect the program.
                             ASSERT_TRUE(helper.waitFor("connect"));
                             std::this_thread::sleep_for(200ms);
                             ::kill(pid, SIGINT);
                         }});
    // The helper's reply says ok and carries a code for the cancel, yet the run was interrupted by
    // the user, which scripts recognise by 128 plus 2.
    EXPECT_EQ(result.exit, 130) << result.err;
    const auto ops = helper.operations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "cancel"), ops.end());
    EXPECT_NE(result.err.find("Cancelling"), std::string::npos) << result.err;
}

TEST_F(CliTest, SecondCtrlCStopsWaitingForAStuckHelper) {
    std::atomic<bool> release{false};
    FakeHelper helper([&](const Command& command) {
        Snapshot s = connectedSnapshot();
        if (command.operation == "connect") {
            // A helper that ignores the cancel until the test is over.
            for (int i = 0; i < 1200 && !release; ++i) {
                std::this_thread::sleep_for(50ms);
            }
        }
        return okReply(s);
    });
    const auto started = std::chrono::steady_clock::now();
    const Result result =
        runCli(&helper, {.args = {"connect", "oslo"}, .whileRunning = [&](pid_t pid) {
                             ASSERT_TRUE(helper.waitFor("connect"));
                             ::kill(pid, SIGINT);
                             // The second signal waits until the cancel has arrived. Two signals
                             // of the same kind sent in quick succession can merge into one, and
                             // the program would then have seen only a single Ctrl-C.
                             ASSERT_TRUE(helper.waitFor("cancel"));
                             ::kill(pid, SIGINT);
                         }});
    // Lets the stuck connect end at once. The loop in the script would otherwise run for up to
    // 1200 times 50 milliseconds, which is a minute.
    release = true;
    EXPECT_EQ(result.exit, 130) << result.err;
    // Had it waited for the connect reply, it would have taken a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(CliTest, WatchRedrawsUntilCtrlC) {
    FakeHelper helper(defaultScript);
    const Result result =
        runCli(&helper, {.args = {"status", "--watch"}, .whileRunning = [&](pid_t pid) {
                             // Waits for the second request, which proves that the display asks
                             // again by itself and is not just the first answer standing still.
                             EXPECT_TRUE(helper.waitFor("status", 2));
                             ::kill(pid, SIGINT);
                         }});
    // Ctrl-C is the ordinary way to leave the watch, so it counts as success and not as the 130 of
    // an interrupted connect.
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_GE(helper.operations().size(), 2u);
    const auto first = result.out.find("Connected to Frankfurt");
    ASSERT_NE(first, std::string::npos) << result.out;
    // The search starts one character after the first hit, so it can only succeed on a second
    // drawing.
    EXPECT_NE(result.out.find("Connected to Frankfurt", first + 1), std::string::npos)
        << result.out;
}

TEST_F(CliTest, ConnectShowsProgressWhileItWaits) {
    // Set after the helper's threads have started; they see it through the
    // CLI's connection, which the memory model does not count as ordering.
    std::atomic<FakeHelper*> self{nullptr};
    FakeHelper helper([&](const Command& command) {
        Snapshot s = connectedSnapshot();
        if (command.operation == "connect") {
            // The attempt lasts until a progress poll has come in (the first
            // status is the one before the connect).
            self.load()->waitFor("status", 2);
            return okReply(s);
        }
        s.state = "connecting";
        return okReply(s);
    });
    // Has to be set before the program runs, because the script uses the pointer as soon as the
    // connect arrives.
    self = &helper;
    const Result result = runCli(&helper, {.args = {"connect", "de-fra-1"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_NE(result.err.find("Connecting\u2026"), std::string::npos) << result.err;
}

// A row gives the helper's refusal, as a sentence, a code or both, and the variables that choose
// the language, and names the exit status and the wording the user should get.
struct FailureCase {
    const char* name;
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::vector<std::string> env;
    int exit;
    std::string errContains;
};

class FailureTable : public CliTest, public ::testing::WithParamInterface<FailureCase> {};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

TEST_P(FailureTable, MapsTheReplyErrorLikeTheApp) {
    const auto& c = GetParam();
    FakeHelper helper([&](const Command& command) {
        // The location is looked up through a status first, so that has to succeed for the refusal
        // to meet the connect.
        if (command.operation == "status") {
            return okReply(connectedSnapshot());
        }
        return encode(
            Reply{.ok = false, .snapshot = connectedSnapshot(), .error = c.error, .code = c.code});
    });
    const Result result = runCli(&helper, {.args = {"connect", "oslo"}, .env = c.env});
    EXPECT_EQ(result.exit, c.exit) << result.err;
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
    if (c.error) {
        // The program's own wording comes first and the helper's original sentence follows in
        // brackets, in every language, so that the exact cause is not lost.
        EXPECT_NE(result.err.find("(" + *c.error + ")"), std::string::npos) << result.err;
    }
}

// The code 403 appears twice with different sentences and must lead to different advice, so the
// code alone does not decide. Rows with a code exit with 4, as they concern the account, and those
// without one exit with 1. In the German row LANG stands ahead of the default LANG=C and wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTable,
    ::testing::Values(
        FailureCase{"offline",
                    "This location is temporarily unavailable. Choose another location.",
                    std::nullopt,
                    {},
                    1,
                    "This location is unavailable right now."},
        FailureCase{"busy",
                    "Please finish or cancel the current operation.",
                    std::nullopt,
                    {},
                    1,
                    "Another action is still running."},
        FailureCase{
            "refused", "Your plan has ended.", "403", {}, 4, "Your account needs attention."},
        FailureCase{"slots", "Device limit reached.", "403", {}, 4, "device slots"},
        FailureCase{"revoked",
                    "Enter your activation code to continue.",
                    "REACTIVATE",
                    {},
                    4,
                    "This computer was signed out."},
        FailureCase{"german",
                    "The gateway is not ready.",
                    std::nullopt,
                    {"LANG=de_DE.UTF-8"},
                    1,
                    "Dieser Standort"}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

TEST_F(CliTest, SetChangesOnePreferenceAndKeepsTheRest) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"set", "ipv4-only", "on"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    const auto requests = helper.requests();
    // A status comes first because the helper takes the preferences as a whole. The program reads
    // the current ones, changes one and sends them all back, so a field it forgot to carry over
    // would be reset.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].operation, "preferences");
    // Compared with the snapshot's true, false, true, only the second value has changed.
    EXPECT_EQ(requests[1].preferences, (Preferences{true, true, true, "de-fra-1"}));
    EXPECT_NE(result.out.find("Settings saved."), std::string::npos) << result.out;

    FakeHelper second(defaultScript);
    runCli(&second, {.args = {"set", "start-at-login", "off"}});
    ASSERT_EQ(second.requests().size(), 2u);
    EXPECT_EQ(second.requests()[1].preferences, (Preferences{true, false, false, "de-fra-1"}));
}

TEST_F(CliTest, SetConnectAtStartKeepsTheRestAndSaysItIsSaved) {
    FakeHelper helper(defaultScript);
    const Result result = runCli(&helper, {.args = {"set", "connect-at-start", "on"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Starts from the values the snapshot carries and changes a single field, so the comparison
    // also fails if any other setting was touched on the way.
    Preferences expected{true, false, true, "de-fra-1"};
    expected.connectAtStart = true;
    EXPECT_EQ(requests[1].preferences, expected);
    // Nothing about the next connection: it takes effect at the next start.
    EXPECT_EQ(result.out, "Settings saved.\n");
}

// The plan's line, its dates in the language's long form and the system's
// zone; in --json its points in time in ISO 8601 like the others.
TEST_F(CliTest, StatusTellsThePlanInTheLanguage) {
    Snapshot connected = connectedSnapshot();
    // The two times are midnight UTC on January 1 of 2100 and of 2101. They lie 31,536,000 seconds
    // apart, which is 365 days, as 2100 is not a leap year.
    connected.plan =
        PlanSummary{.status = "active",
                    .periodEnd = SystemTime{std::chrono::seconds{4'102'444'800}},
                    .complimentaryUntil = SystemTime{std::chrono::seconds{4'133'980'800}}};
    FakeHelper helper([&](const Command&) { return okReply(connected); });
    // Dates are shown in the zone of the system, so the zone is fixed here. Anywhere west of UTC
    // the first one would still be December 31, 2099.
    const Result english = runCli(&helper, {.args = {"status"}, .env = {"TZ=UTC"}});
    EXPECT_NE(english.out.find("Your plan:   Renews on January 1, 2100; Complimentary until "
                               "January 1, 2101\n"),
              std::string::npos)
        << english.out;
    const Result german =
        runCli(&helper, {.args = {"status"}, .env = {"TZ=UTC", "LANGUAGE=de_DE.UTF-8"}});
    EXPECT_NE(german.out.find("Verlängert sich am 1. Januar 2100; Kostenlos bis 1. Januar 2101\n"),
              std::string::npos)
        << german.out;

    const Json printed = Json::parse(runCli(&helper, {.args = {"status", "--json"}}).out);
    // Here no zone is set, as JSON times are always written in UTC. The flag for cancelling was
    // not set above and is still printed, as false.
    EXPECT_EQ(printed["plan"], (Json{{"status", "active"},
                                     {"cancelAtEnd", false},
                                     {"periodEnd", "2100-01-01T00:00:00Z"},
                                     {"complimentaryUntil", "2101-01-01T00:00:00Z"}}));

    // From a helper that sends no plan: no line at all.
    FakeHelper older(defaultScript);
    EXPECT_EQ(runCli(&older, {.args = {"status"}}).out.find("plan"), std::string::npos);
}

TEST_F(CliTest, HelperNotRunningHasItsOwnExitStatus) {
    const Result result = runCli(nullptr, {.args = {"status"}});
    // An absent helper has a status of its own, so a script can tell it from a command that
    // failed, which gives 1.
    EXPECT_EQ(result.exit, 3);
    EXPECT_NE(result.err.find("Quorvane cannot reach its helper service."), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Enable the VPN service with 'sudo systemctl enable --now "
                              "quorvane-helper', then try again."),
              std::string::npos)
        << result.err;
}

// A root-owned installation root with `program` copied into its bin/.
class InstalledCopy {
public:
    // The pattern is an array because mkdtemp() writes the directory's real name over the letters
    // at its end. It creates the directory for its owner alone. The wider permissions are needed
    // so that the test's other user can reach the copied program and run it.
    explicit InstalledCopy(const std::string& program) {
        char pattern[] = "/tmp/qrv-cli-root-XXXXXX";
        root_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        std::filesystem::copy_file(program, root_ / "bin" / "quorvanectl");
    }
    // Removes the whole tree, so an installed copy must stay in scope until the last run that uses
    // it has ended.
    ~InstalledCopy() { std::filesystem::remove_all(root_); }
    std::filesystem::path root() const { return root_; }
    std::string binary() const { return root_ / "bin" / "quorvanectl"; }

private:
    std::filesystem::path root_;
};

// The helper resets a connection it does not admit before it reads the
// request; the CLI says it was refused, not that nothing is running, and
// which of the helper's rules this program or user breaks.
TEST_F(CliTest, AHelperThatRefusesIsToldApartFromNoHelper) {
    const testing::SocketServer refusing([](int) {}, false);
    // Given through the call's own variables, which come before the path to nowhere that runCli()
    // adds when it gets no helper.
    const std::string socket = "QUORVANE_SOCKET=" + refusing.path();

    const Result elsewhere = runCli(nullptr, {.args = {"status"}, .env = {socket}});
    EXPECT_EQ(elsewhere.exit, 3);
    EXPECT_NE(elsewhere.err.find("The VPN service refused this program or user."),
              std::string::npos)
        << elsewhere.err;
    EXPECT_EQ(elsewhere.err.find("cannot reach"), std::string::npos) << elsewhere.err;
    // The program runs from the build and not from the installation root named in the default
    // environment, so the rule about the program is the one it breaks. The message names both
    // places.
    EXPECT_NE(elsewhere.err.find("answers only programs installed in "
                                 "/nonexistent-quorvane-root/bin, and this one runs from " +
                                 std::string(QRV_CLI_BINARY)),
              std::string::npos)
        << elsewhere.err;

    const Result json = runCli(nullptr, {.args = {"status", "--json"}, .env = {socket}});
    EXPECT_EQ(json.exit, 3);
    EXPECT_EQ(Json::parse(json.out)["code"], "HELPER_REFUSED") << json.out;

    // Installed where the helper wants it, run by someone else: the user rule.
    const InstalledCopy installed(QRV_CLI_BINARY);
    ::chmod(refusing.path().c_str(), 0777);
    // The tool setpriv gives up root and then becomes the installed copy. The root variable points
    // at that copy, so the rule about the program is met and only the user is wrong. Opening up
    // the socket's permissions above is what lets this user connect at all. Otherwise the failure
    // would be a missing permission and not a refusal.
    const Result user = runCli(
        nullptr,
        {.args = {"--reuid=65534", "--regid=65534", "--clear-groups", installed.binary(), "status"},
         .binary = "/usr/bin/setpriv",
         .env = {socket, "QUORVANE_ROOT=" + installed.root().string()}});
    EXPECT_EQ(user.exit, 3);
    EXPECT_NE(user.err.find("answers only the computer's owner"), std::string::npos) << user.err;
    EXPECT_NE(user.err.find("uid 65534"), std::string::npos) << user.err;

    // Root meets both rules: then the helper is too busy or in trouble.
    const Result root =
        runCli(nullptr, {.args = {"status"},
                         .binary = installed.binary(),
                         .env = {socket, "QUORVANE_ROOT=" + installed.root().string()}});
    // The status is 3 in all these cases, since no command reached the helper. Only the advice
    // changes, and with both rules met it is to restart the service.
    EXPECT_EQ(root.exit, 3);
    EXPECT_NE(root.err.find("meet its rules"), std::string::npos) << root.err;
    EXPECT_NE(root.err.find("sudo systemctl restart quorvane-helper"), std::string::npos)
        << root.err;
}

TEST_F(CliTest, UndecodableReplyIsReportedNotTrusted) {
    FakeHelper helper([](const Command&) { return std::string(); });
    const Result result = runCli(&helper, {.args = {"status"}});
    // The helper was there and answered, so this is an ordinary failure with status 1 and not the
    // 3 of a helper that is absent or refuses.
    EXPECT_EQ(result.exit, 1);
    EXPECT_NE(result.err.find("could not be read"), std::string::npos) << result.err;
}

TEST_F(CliTest, SocketCanBeGivenOnTheCommandLine) {
    FakeHelper helper(defaultScript);
    // Without a helper argument the environment names a socket that does not exist. Success
    // therefore shows that the option wins over the variable.
    const Result result =
        runCli(nullptr, {.args = {"--socket", helper.socketPath(), "disconnect"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"disconnect"}));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A helper that keeps the preferences it is sent, as the real one does.
struct SplitHelper {
    // Kept between requests, unlike in the default script, so that several runs of the program
    // build on one another. The script below refers to this object, which must therefore be
    // declared before the helper that uses it and outlive it.
    Snapshot snapshot = connectedSnapshot();
    // Guards the snapshot. The script runs on the helper's threads, so a test that changes the
    // snapshot while a helper exists has to hold it too.
    std::mutex mutex;

    FakeHelper::Script script() {
        return [this](const Command& command) {
            std::lock_guard lock(mutex);
            if (command.operation == "preferences" && command.preferences) {
                snapshot.preferences = *command.preferences;
            }
            return okReply(snapshot);
        };
    }
};

TEST_F(CliTest, SplitAddsRemovesAndSetsTheModeKeepingEveryOtherPreference) {
    SplitHelper state;
    FakeHelper helper(state.script());
    // Three words lead to two apps: the ending .desktop is taken off, and the id given twice is
    // kept once, in the place where it first came.
    Result result = runCli(&helper, {.args = {"split", "add", "org.mozilla.firefox",
                                              "firefox-esr.desktop", "org.mozilla.firefox"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Built from the untouched snapshot, so the comparison covers the preferences that have
    // nothing to do with splitting.
    Preferences expected = connectedSnapshot().preferences;
    expected.splitApps = {"org.mozilla.firefox", "firefox-esr"};
    EXPECT_EQ(requests[1].preferences, expected);
    // Adding apps does not turn the feature on. The mode stays off until it is set by itself.
    EXPECT_NE(result.out.find("Split tunnelling: off"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  firefox-esr\n"), std::string::npos) << result.out;

    result = runCli(&helper, {.args = {"split", "mode", "include", "--json"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    // The apps from the first run are still there, which shows that setting the mode sent them
    // along instead of replacing them.
    EXPECT_EQ(Json::parse(result.out), (Json{{"mode", "include"},
                                             {"apps", Json{"org.mozilla.firefox", "firefox-esr"}},
                                             {"unavailable", nullptr}}));

    // Removing an app that was not chosen is no error: the result is what was asked for.
    result = runCli(&helper, {.args = {"split", "remove", "org.mozilla.firefox", "not.chosen"}});
    EXPECT_EQ(result.exit, 0) << result.err;
    expected.splitMode = SplitMode::include;
    expected.splitApps = {"firefox-esr"};
    // The last request is taken because the list holds those of all three runs.
    EXPECT_EQ(helper.requests().back().preferences, expected);
}

TEST_F(CliTest, SplitRefusesBadInputBeforeAskingTheHelper) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    };
    // A word that is no app ID gives status 1, while a wrong form of the command gives 2. In the
    // first row a good ID stands before the bad one, and not even the good one may be saved. The
    // last two rows share a message, since naming neither route is as wrong as naming both.
    const Case cases[] = {
        {{"split", "add", "org.x", "bad id"}, 1, "\"bad id\" is not an app ID."},
        {{"split", "add", "../etc/passwd"}, 1, "\"../etc/passwd\" is not an app ID."},
        {{"split", "add"}, 2, "needs at least one app ID"},
        {{"split", "mode", "sideways"}, 2, "'sideways' is not off, exclude or include"},
        {{"split", "mode"}, 2, "takes one of off, exclude or include"},
        {{"split", "toggle"}, 2, "unknown 'split' action 'toggle'"},
        {{"run", "--", "/bin/true"}, 2, "needs one of --bypass or --tunnel"},
        {{"run", "--bypass", "--tunnel", "--", "/bin/true"}, 2, "needs one of"},
    };
    for (const auto& c : cases) {
        FakeHelper helper(defaultScript);
        const Result result = runCli(&helper, {.args = c.args});
        EXPECT_EQ(result.exit, c.exit) << c.args.back() << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        // Only a change of the preferences is ruled out here. Other operations in the list would
        // not fail the test.
        for (const auto& operation : helper.operations()) {
            EXPECT_NE(operation, "preferences") << c.args.back();
        }
    }
}

TEST_F(CliTest, SplitOnAMachineThatCannotSaysWhyAndChangesNothing) {
    SplitHelper state;
    state.snapshot.splitUnavailable = std::string(splitTexts::noMatching);
    FakeHelper helper(state.script());
    Result result = runCli(&helper, {.args = {"split"}});
    // Showing the state is possible even where splitting is not, so this succeeds and gives the
    // reason. Only the attempt to turn it on, below, is an error.
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_NE(result.out.find(splitTexts::noMatching), std::string::npos) << result.out;

    result = runCli(&helper, {.args = {"split", "mode", "exclude", "--json"}});
    EXPECT_EQ(result.exit, 1);
    EXPECT_EQ(Json::parse(result.out)["code"], "SPLIT_UNAVAILABLE") << result.out;
    // One status for each of the two runs and no request for a change: the program stops as soon
    // as the snapshot says that splitting cannot work.
    EXPECT_EQ(helper.operations(), (std::vector<std::string>{"status", "status"}));
}

TEST_F(CliTest, RunAsksForItsOwnCgroupThenBecomesTheCommand) {
    FakeHelper helper(defaultScript);
    Result result = runCli(&helper, {.args = {"run", "--tunnel", "--", "/bin/sh", "-c", "exit 7"}});
    // The status is the command's own 7, handed through unchanged, so scripts can put run in front
    // of a command without losing its result.
    EXPECT_EQ(result.exit, 7) << result.err;
    // A single request and no status before it. The route is sent with the request, and the
    // helper's consent is all the program needs before it starts the command.
    ASSERT_EQ(helper.requests().size(), 1u);
    EXPECT_EQ(helper.requests()[0].operation, "run");
    EXPECT_EQ(helper.requests()[0].route, "tunnel");

    result = runCli(&helper, {.args = {"run", "--bypass", "--", "/nonexistent/program"}});
    // The helper agreed but the program could not be started. Shells use the same 127 for a
    // command that is not found.
    EXPECT_EQ(result.exit, 127);
    EXPECT_NE(result.err.find("Could not run \"/nonexistent/program\""), std::string::npos)
        << result.err;
    result = runCli(&helper, {.args = {"run", "--bypass", "--", "/nonexistent/program"},
                              .env = {"LANGUAGE=de_DE.UTF-8"}});
    EXPECT_NE(result.err.find("„/nonexistent/program“ konnte nicht ausgeführt werden"),
              std::string::npos)
        << result.err;
}

// The helper's refusals of "run" are shown in the user's language, never
// as its English sentence nor as an unrelated notice.
TEST_F(CliTest, RunRefusalsSpeakTheUsersLanguage) {
    struct Case {
        std::string_view sentence;
        std::string language;
        std::string says;
    };
    // Each row pairs a sentence the helper sends with a language and part of what the user should
    // read. The row with C is the English one. The texts come from the constants the program
    // itself knows, because it is by these sentences that a refusal is recognised.
    const Case cases[] = {
        {splitTexts::runOff, "C", "Split tunnelling is off. Turn it on with"},
        {splitTexts::runOff, "de_DE.UTF-8", "Split-Tunneling ist aus."},
        {splitTexts::runCgroup, "fr_FR.UTF-8",
         "La commande n’a pas pu recevoir son propre cgroup."},
        {splitTexts::runRoute, "ja_JP.UTF-8", "コマンドが VPN を通らないか"},
        {splitTexts::noMatching, "de_DE.UTF-8", "Split-Tunneling ist nicht verfügbar"},
    };
    for (const auto& c : cases) {
        // An owned copy, which the script captures by value, so the helper's threads do not depend
        // on the loop's variables.
        const std::string sentence{c.sentence};
        FakeHelper refusing([sentence](const Command& command) {
            return encode(Reply{.ok = false,
                                .snapshot = connectedSnapshot(),
                                .error = command.operation == "run"
                                             ? std::optional<std::string>{sentence}
                                             : std::nullopt});
        });
        const Result result = runCli(&refusing, {.args = {"run", "--bypass", "--", "/bin/true"},
                                                 .env = {"LANGUAGE=" + c.language}});
        // The command here, /bin/true, would end with 0, so a status of 1 can only come from the
        // program itself.
        EXPECT_EQ(result.exit, 1) << "the command does not run when the helper refuses";
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.language << ": " << result.err;
        // In English the sentence may well appear as it was sent. In the other languages finding
        // it would mean that it was passed on untranslated.
        if (c.language != "C") {
            EXPECT_EQ(result.err.find(sentence), std::string::npos) << result.err;
        }
    }
}

TEST_F(CliTest, SplitShowsItsModeAndAppsInTheUsersLanguage) {
    SplitHelper state;
    state.snapshot.preferences.splitMode = SplitMode::exclude;
    FakeHelper helper(state.script());
    Result result = runCli(&helper, {.args = {"split"}, .env = {"LANGUAGE=de_DE.UTF-8"}});
    // The word exclude stays as it is in every language because it is what has to be typed after
    // split mode. Only the explanation after it is translated.
    EXPECT_NE(result.out.find("Split-Tunneling: exclude, die Apps unten umgehen das VPN"),
              std::string::npos)
        << result.out;
    // A mode can be set without any app being chosen, and the list then says so instead of staying
    // empty.
    EXPECT_NE(result.out.find("Apps: keine gewählt"), std::string::npos) << result.out;
    {
        // The helper's threads read it.
        std::lock_guard lock(state.mutex);
        state.snapshot.preferences.splitMode = SplitMode::include;
        state.snapshot.preferences.splitApps = {"org.example.App"};
    }
    result = runCli(&helper, {.args = {"split"}, .env = {"LANGUAGE=fr_FR.UTF-8"}});
    EXPECT_NE(result.out.find("Tunnel fractionné : include"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Applications :\n  org.example.App\n"), std::string::npos)
        << result.out;
    // The refusal of a wrong ID is made by the program itself and not by the helper, and it has to
    // be translated as well, down to the quotation marks.
    result = runCli(&helper, {.args = {"split", "add", "bad id"}, .env = {"LANGUAGE=de_DE.UTF-8"}});
    EXPECT_NE(result.err.find("„bad id“ ist keine App-ID."), std::string::npos) << result.err;
}

}  // namespace
}  // namespace quorvane
