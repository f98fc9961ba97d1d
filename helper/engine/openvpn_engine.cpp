#include "helper/engine/openvpn_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "core/async/phase_timing.hpp"
#include "core/profile/profile_builder.hpp"
#include "core/records/errors.hpp"
#include "core/system/io.hpp"
#include "core/system/own_mark.hpp"
#include "core/system/spawn.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/engine/log_follower.hpp"
#include "helper/engine/private_directory.hpp"
#include "helper/engine/process_watch.hpp"
#include "helper/store/secure_store.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;

constexpr const char* invalidCredentials = "The VPN credentials are invalid.";
constexpr const char* cannotPrepareFiles = "Could not prepare private tunnel files.";
constexpr const char* cannotStart = "The VPN runtime could not start.";
constexpr const char* stoppedEarly = "The VPN tunnel stopped before connecting.";
constexpr const char* rejected =
    "The gateway rejected this connection. Check your plan and try again.";
constexpr const char* unverified = "The VPN could not verify its gateway or configuration.";
constexpr const char* tooSlow = "The VPN did not connect in time. Try another location.";
constexpr const char* unanswered = "The gateway did not answer. Choose another location.";
constexpr const char* offline = "Check your internet connection and try again.";

constexpr std::string_view connectedMarker = "Initialization Sequence Completed";
// "[name] Peer Connection Initiated with [AF_INET]address:port": the
// hand-shake with the gateway is done.
constexpr std::string_view peerMarker = "Peer Connection Initiated";

// "TUN/TAP device tun0 opened", "DCO device tun0 opened".
constexpr std::string_view deviceMarker = " device ";
constexpr std::string_view openedMarker = " opened";

// The runtime's standard output and error, in the tunnel directory.
constexpr const char* consoleFile = "console.log";

// The verdicts of the connect wait, tested in this order on the whole log.
struct LogVerdict {
    std::string_view marker;
    const char* failure;  // null: connected
};

// At "verb 1" the runtime reports a certificate it refused, a gateway-name
// mismatch included, only through the TLS library's "certificate verify
// failed"; it means the same as its "VERIFY ERROR" lines.
//
// A gateway host where nothing listens refuses at once, and at "verb 1" the
// runtime says so on the first try: "read UDPv4 [ECONNREFUSED]: Connection
// refused" over UDP, "TCP: connect to ... failed: Connection refused" over
// TCP; a TCP gateway that never answers ends the retries with "All
// connections have been connect-retry-max (3) times unsuccessful". A UDP
// gateway that drops every packet prints nothing before its 60-second TLS
// hand-shake window ends, so that one still meets the connect deadline.
// With no route to the gateway the runtime says "Network unreachable,
// restarting" (UDP) or "connect to ... failed: Network is unreachable"
// (TCP) and retries: the problem is this computer's network. (A bare
// "Network is unreachable" also comes from a route it fails to add on a
// tunnel that then comes up, so it is not a verdict.)
constexpr std::array<LogVerdict, 10> verdicts{{
    {"AUTH_FAILED", rejected},
    {"VERIFY ERROR", unverified},
    {"certificate verify failed", unverified},
    {"Options error", unverified},
    {"[ECONNREFUSED]", unanswered},
    {"failed: Connection refused", unanswered},
    {"connect-retry-max", unanswered},
    {"Network unreachable, restarting", offline},
    {"failed: Network is unreachable", offline},
    {connectedMarker, nullptr},
}};

// What the runtime logs when a SIGTERM makes it tell the gateway that the
// client leaves; it then waits out a timer of its own before it ends.
constexpr std::string_view exitNoticeMarker = "sending exit notification to peer";

// Logged as the runtime removes its device's address on its way out: it
// has deleted its routes and run its down script (DNS) by then, and what
// is left is the device's removal, which waits for the kernel (tens of
// milliseconds).
constexpr std::array<std::string_view, 2> undoneMarkers{"net_addr_v4_del", "net_addr_v6_del"};

constexpr std::array<std::string_view, 2> reconnectMarkers{"Restart pause", "SIGUSR1"};

bool allOf(std::string_view text, bool (*allowed)(char)) {
    return std::all_of(text.begin(), text.end(), allowed);
}

bool wordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool credentialChar(char c) {
    return wordChar(c) || c == '-';
}

void checkCredentials(const VPNConnection& grant) {
    const bool userOk = grant.username && grant.username->size() > 4 &&
                        grant.username->starts_with("dev_") && allOf(*grant.username, wordChar);
    const bool credentialOk = grant.credential && grant.credential->size() >= 32 &&
                              grant.credential->size() <= 256 &&
                              allOf(*grant.credential, credentialChar);
    if (!userOk || !credentialOk) {
        throw ClientError(invalidCredentials);
    }
}

// Creates `name` in `dir` with mode 0600; the directory is fresh and
// root-only, so the file is created in place.
void writePrivateFile(const fs::path& dir, const char* name, std::string_view bytes) {
    UniqueFd fd(
        ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::fchmod(fd.get(), 0600) != 0) {
        throw ClientError(cannotPrepareFiles);
    }
    if (!writeAll(fd.get(), bytes)) {
        throw ClientError(cannotPrepareFiles);
    }
}

// The whole file, or nothing when it cannot be read or is larger than any
// status file the runtime writes (a few hundred bytes).
std::optional<std::string> readStatusFile(const fs::path& path) {
    constexpr std::size_t limit = 65'536;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    return readAll(fd.get(), limit);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto at = text.find(separator);
        const auto part = text.substr(0, at);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (at == std::string_view::npos) {
            break;
        }
        text.remove_prefix(at + 1);
    }
    return parts;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    std::int64_t value = 0;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

bool contains(std::string_view text, std::string_view marker) {
    return text.find(marker) != std::string_view::npos;
}

boost::system::system_error cancelled() {
    return boost::system::system_error(asio::error::operation_aborted);
}

std::string_view describe(EngineEvent::Kind kind) {
    switch (kind) {
        case EngineEvent::Kind::traffic:
            return "traffic";
        case EngineEvent::Kind::connected:
            return "tunnel up";
        case EngineEvent::Kind::reconnecting:
            return "tunnel re-establishing itself";
        case EngineEvent::Kind::exited:
            return "runtime ended";
    }
    return "unknown";
}

// How long after the runtime's last write to its log the engine saw it.
void reportNoticeLag(const fs::path& log) {
    if (!phases::enabled()) {
        return;
    }
    struct stat info {};
    if (::stat(log.c_str(), &info) != 0) {
        return;
    }
    const auto written = std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds{info.st_mtim.tv_sec} +
            std::chrono::nanoseconds{info.st_mtim.tv_nsec})};
    phases::report("up-line-notice-lag", std::chrono::system_clock::now() - written);
}

}  // namespace

EngineEvent parseStatus(std::string_view text) {
    std::int64_t received = 0;
    std::int64_t sent = 0;
    for (const auto line : split(text, '\n')) {
        const auto fields = split(line, ',');
        if (fields.size() != 2) {
            continue;
        }
        const auto value = parseInt64(fields[1]);
        if (!value) {
            continue;
        }
        if (fields[0] == "TUN/TAP write bytes") {
            received = *value;
        } else if (fields[0] == "TUN/TAP read bytes") {
            sent = *value;
        }
    }
    return EngineEvent::traffic(received, sent);
}

OpenVPNEngine::OpenVPNEngine(Collaborators collaborators, EnginePaths paths, Settings settings,
                             std::string hash, std::string helperHash, EngineTiming timing)
    : collaborators_(std::move(collaborators)),
      paths_(std::move(paths)),
      settings_(std::move(settings)),
      runtime_(paths_.storageRoot / "bin" / "openvpn"),
      helper_(paths_.storageRoot / "bin" / "dns-helper"),
      expectedHash_(std::move(hash)),
      helperHash_(std::move(helperHash)),
      timing_(timing) {}

OpenVPNEngine::~OpenVPNEngine() {
    // Normally stop has run; never leave a runtime behind if it has not.
    if (monitor_) {
        monitor_->emit(asio::cancellation_type::terminal);
    }
    closeWatches();
    if (child_) {
        ::kill(*child_, SIGKILL);
        ::waitpid(*child_, nullptr, 0);
    }
    for (const pid_t pid : departing_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void OpenVPNEngine::verify() const {
    SecureStore::validate(paths_.bundle, 0, true);
    SecureStore::copyExecutable(paths_.bundle / runtimeInBundle, runtime_, expectedHash_);
    SecureStore::copyExecutable(paths_.bundle / helperInBundle, helper_, helperHash_);
}

std::string OpenVPNEngine::quoted(const std::string& path) {
    std::string text = "\"";
    for (const char c : path) {
        if (c == '\\' || c == '"') {
            text.push_back('\\');
        }
        text.push_back(c);
    }
    text.push_back('"');
    return text;
}

std::vector<std::string> OpenVPNEngine::arguments(const fs::path& dir) const {
    return {runtime_.string(), "--config", (dir / "client.ovpn").string(), "--auth-user-pass",
            (dir / "auth.txt").string(), "--script-security", "2", "--up",
            quoted(helper_.string()) + " --dns-up", "--down",
            quoted(helper_.string()) + " --dns-down", "--up-restart", "--down-pre", "--status",
            (dir / "status.txt").string(), "2", "--status-version", "1", "--connect-retry-max", "3",
            // Its packets to the gateway are the helper's own traffic.
            "--mark", std::to_string(ownTrafficMark), "--log", (dir / "openvpn.log").string()};
}

fs::path OpenVPNEngine::prepareDirectory() {
    fs::path dir = tunnelDirectory();
    removePrivateDirectory(paths_.storageRoot, dir.filename().string());
    if (::mkdir(dir.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
    }
    directory_ = dir;
    if (::chmod(dir.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + dir.string());
    }
    return dir;
}

pid_t OpenVPNEngine::spawn(const std::vector<std::string>& argv, const fs::path& console) const {
    // The child stays in the helper's process group and inherits nothing
    // else: 0 is /dev/null, every other descriptor closed, signals at their
    // defaults. 1 and 2 append to the private console file, which holds only
    // what the runtime prints before its log is open: it then points both at
    // the log.
    const UniqueFd output(::open(console.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!output) {
        return -1;
    }
    return spawnChild(argv, {.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"},
                             .output = output.get()});
}

bool OpenVPNEngine::reapChild() {
    if (!child_) {
        return true;
    }
    const pid_t result = ::waitpid(*child_, nullptr, WNOHANG);
    if (result == *child_ || result == -1) {
        child_.reset();
        return true;
    }
    return result != 0;
}

void OpenVPNEngine::removeDNS() const {
    if (::geteuid() != 0 || !collaborators_.removeDNS) {
        return;
    }
    try {
        collaborators_.removeDNS();
    } catch (...) {
        // A failed removal leaves its record; the next removal retries.
    }
}

void OpenVPNEngine::emit(EngineEvent event) const {
    // Traffic comes every two seconds and says nothing about what went
    // wrong; the watch's first pass reports the up line start reported.
    if (event.kind != EngineEvent::Kind::traffic && event.kind != lastRecorded_) {
        collaborators_.events->record(eventKinds::engine, describe(event.kind));
        lastRecorded_ = event.kind;
    }
    if (event_) {
        event_(event);
    }
}

Task<void> OpenVPNEngine::start(VPNConnection connection, std::function<void(EngineEvent)> event) {
    co_await stop();
    {
        const phases::Timer phase{"runtime-verify-copy"};
        co_await offload(collaborators_.blocking, [this] { verify(); });
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
        throw cancelled();
    }
    std::optional<phases::Timer> files{std::in_place, "profile-files"};
    checkCredentials(connection);
    const std::string profile = ProfileBuilder::build(connection, settings_);
    try {
        journalStart(connection);
    } catch (const JournalError&) {
        throw ClientError(cannotPrepareFiles);
    }
    const fs::path dir = prepareDirectory();
    writePrivateFile(dir, "client.ovpn", profile);
    writePrivateFile(dir, "auth.txt", *connection.username + "\n" + *connection.credential + "\n");
    writePrivateFile(dir, consoleFile, "");
    // Watched before the runtime exists, so not even its first line is
    // missed. Without inotify the waits fall back to their polls.
    if (const int changes = openDirectoryWatch(dir); changes >= 0) {
        directoryChanged_ =
            std::make_shared<asio::posix::stream_descriptor>(collaborators_.executor, changes);
    }
    files.reset();
    const phases::Timer upLine{"spawn-to-up-noticed"};

    std::exception_ptr failure;
    pid_t pid = -1;
    try {
        pid = spawn(arguments(dir), dir / consoleFile);
        if (pid > 0) {
            child_ = pid;
            journalSpawn(pid);
        }
    } catch (const JournalError&) {
        failure = std::make_exception_ptr(ClientError(cannotStart));
    }
    loggedLines_ = 0;
    lastRecorded_.reset();
    collaborators_.events->record(
        eventKinds::engine,
        pid < 0 ? "the runtime could not be started"
                : "runtime started for " +
                      (connection.node ? connection.node->id : connection.nodeId.value_or("?")));
    if (!failure && pid < 0) {
        failure = std::make_exception_ptr(ClientError(cannotStart));
    }
    if (!failure) {
        if (const int ended = openExitWatch(pid); ended >= 0) {
            childEnded_ =
                std::make_shared<asio::posix::stream_descriptor>(collaborators_.executor, ended);
        }
        stopping_ = false;
        event_ = std::move(event);
        try {
            co_await waitForConnection(dir, collaborators_.clock.now() + timing_.connectDeadline);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // A cancelled task throws at every await; this one must still run.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await stop();
        std::rethrow_exception(failure);
    }

    emit(EngineEvent::connected());
    monitor_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(collaborators_.executor,
                   watch(dir / "openvpn.log", dir / "status.txt", monitor_),
                   asio::bind_cancellation_slot(monitor_->slot(), asio::detached));
}

std::optional<std::string> openedInterface(std::string_view line) {
    const auto device = line.find(deviceMarker);
    if (device == std::string_view::npos || !line.ends_with(openedMarker)) {
        return std::nullopt;
    }
    const auto name = line.substr(device + deviceMarker.size(),
                                  line.size() - openedMarker.size() - device - deviceMarker.size());
    if (name.empty() || name.size() > 15 ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string{name};
}

Task<void> OpenVPNEngine::announce(std::optional<std::string> name) {
    if (name == interface_) {
        co_return;
    }
    interface_ = name;
    if (collaborators_.tunnelOpened) {
        co_await collaborators_.tunnelOpened(std::move(name));
    }
}

Task<void> OpenVPNEngine::waitForConnection(const fs::path& dir, SystemTime deadline) {
    // The runtime's own log, and what it printed before that log was open
    // (an error in the configuration, after which it exits).
    std::array<LogFollower, 2> outputs{LogFollower(dir / "openvpn.log"),
                                       LogFollower(dir / consoleFile)};
    // Until the gateway has completed the hand-shake, a deadline reached is
    // a gateway that never answered (a UDP one that drops every packet, a
    // TCP one whose connect hangs), not a slow tunnel.
    bool peerAnswered = false;
    interface_.reset();
    for (;;) {
        if (collaborators_.clock.now() >= deadline) {
            if (!peerAnswered) {
                throw ClientError::unreachable(unanswered);
            }
            throw ClientError(tooSlow);
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            throw cancelled();
        }
        // Reaped before the output is read: whatever a runtime wrote before
        // it ended is then there to be read, and its reason wins.
        const bool ended = !child_ || reapChild();
        // The verdicts keep their order among all the lines of one pass.
        std::size_t found = verdicts.size();
        std::optional<std::string> opened;
        const auto scan = [&](std::string_view line) {
            collaborators_.events->record(eventKinds::tunnel, line);
            peerAnswered = peerAnswered || contains(line, peerMarker);
            if (auto name = openedInterface(line)) {
                opened = std::move(name);
            }
            for (std::size_t i = 0; i < found; ++i) {
                if (contains(line, verdicts[i].marker)) {
                    found = i;
                }
            }
        };
        // The watch reads the log again from its start; it records only the
        // lines after these.
        const auto scanLog = [&](std::string_view line) {
            ++loggedLines_;
            scan(line);
        };
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const std::function<void(std::string_view)> each =
                i == 0 ? std::function<void(std::string_view)>{scanLog} : scan;
            if (ended) {
                outputs[i].finish(each);
            } else {
                outputs[i].poll(each);
            }
        }
        const char* failure = found < verdicts.size() ? verdicts[found].failure : nullptr;
        if (failure != nullptr) {
            // A refused connection is a gateway that is not there (yet).
            throw failure == unanswered ? ClientError::unreachable(failure) : ClientError(failure);
        }
        // While the runtime sets up routes and DNS, the rules learn its
        // interface.
        if (opened && !ended) {
            co_await announce(std::move(opened));
        }
        if (ended) {
            throw ClientError(stoppedEarly);  // also after its up line: it is gone
        }
        if (found < verdicts.size()) {
            reportNoticeLag(outputs[0].path());
            co_return;
        }
        // The poll only bounds the wait: a line or the runtime's end wakes
        // it at once.
        const Duration left = deadline - collaborators_.clock.now();
        (void)co_await nextChange(std::min(timing_.connectPoll, std::max(left, Duration::zero())));
    }
}

Task<std::vector<std::string>> OpenVPNEngine::nextChange(Duration limit, bool files) {
    using namespace asio::experimental::awaitable_operators;
    using Descriptor = std::shared_ptr<asio::posix::stream_descriptor>;
    const auto waitFor = [](Descriptor descriptor) -> Task<void> {
        if (descriptor == nullptr) {
            // Nothing to wait for: stays out of the race until it is over.
            asio::steady_timer never{co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max()};
            co_await never.async_wait(asio::use_awaitable);
        } else {
            co_await descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::use_awaitable);
        }
    };
    // Named first: GCC 12 mishandles temporaries passed to a coroutine
    // inside a co_await expression.
    const Descriptor ended = childEnded_;
    const Descriptor changed = files ? directoryChanged_ : nullptr;
    bool interrupted = false;
    try {
        auto timeUp = collaborators_.clock.sleep(limit);
        auto endedWait = waitFor(ended);
        auto changedWait = waitFor(changed);
        co_await (std::move(timeUp) || std::move(endedWait) || std::move(changedWait));
    } catch (...) {
        // Every branch ends only when the caller is cancelled (or the
        // descriptors closed under it): one error, whatever each said.
        interrupted = true;
    }
    // A wait that won just before its caller was cancelled still ends
    // cancelled: the engine may be gone by now (destroyed without a stop).
    if (interrupted || (co_await asio::this_coro::cancellation_state).cancelled() !=
                           asio::cancellation_type::none) {
        throw cancelled();
    }
    co_return takeChanges();
}

// The names in every event queued on the directory watch, which is left
// empty (so level-triggered readiness does not fire again for them).
std::vector<std::string> OpenVPNEngine::takeChanges() {
    std::vector<std::string> names;
    if (!directoryChanged_) {
        return names;
    }
    return takeDirectoryChanges(directoryChanged_->native_handle());
}

void OpenVPNEngine::closeWatches() {
    for (auto* descriptor : {&childEnded_, &directoryChanged_}) {
        if (*descriptor) {
            boost::system::error_code ignored;
            (*descriptor)->close(ignored);
            descriptor->reset();
        }
    }
}

Task<void> OpenVPNEngine::watch(fs::path log, fs::path status,
                                std::shared_ptr<asio::cancellation_signal> signal) {
    // Its own reader from the start of the log, so the first pass sees the
    // line that ended start again. The log is read when it changed, the
    // traffic totals every interval, the end the moment it comes.
    LogFollower follower(std::move(log));
    const std::string logName = follower.path().filename().string();
    bool logChanged = true;
    SystemTime nextTotals = collaborators_.clock.now();
    std::size_t replay = loggedLines_;
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
                asio::cancellation_type::none ||
            stopping_) {
            co_return;
        }
        if (reapChild()) {
            break;
        }
        if (logChanged || !directoryChanged_) {
            logChanged = false;
            // The changes in the order the log shows them, so the last one
            // is where the tunnel stands: a pass that holds a restart and
            // then the up line ends connected, one that holds the up line
            // and then a restart ends reconnecting.
            std::vector<EngineEvent> changes;
            std::optional<std::string> opened;
            const auto change = [&](EngineEvent event) {
                if (changes.empty() || changes.back().kind != event.kind) {
                    changes.push_back(event);
                }
            };
            follower.poll([&](std::string_view line) {
                if (replay > 0) {
                    --replay;
                } else {
                    collaborators_.events->record(eventKinds::tunnel, line);
                }
                if (std::any_of(reconnectMarkers.begin(), reconnectMarkers.end(),
                                [&](auto marker) { return contains(line, marker); })) {
                    change(EngineEvent::reconnecting());
                }
                if (contains(line, connectedMarker)) {
                    change(EngineEvent::connected());
                }
                if (auto name = openedInterface(line)) {
                    opened = std::move(name);
                }
            });
            // A restart that opened the interface anew under another name.
            if (opened && opened != interface_) {
                try {
                    co_await announce(std::move(opened));
                } catch (...) {
                    // The rules keep the old name: the tunnel stays blocked.
                }
            }
            for (const auto& event : changes) {
                emit(event);
            }
        }
        if (collaborators_.clock.now() >= nextTotals) {
            if (const auto text = readStatusFile(status)) {
                emit(parseStatus(*text));
            }
            nextTotals = collaborators_.clock.now() + timing_.watchInterval;
        }
        try {
            const auto changed = co_await nextChange(
                std::max(nextTotals - collaborators_.clock.now(), Duration::zero()));
            logChanged = std::find(changed.begin(), changed.end(), logName) != changed.end();
        } catch (...) {
            co_return;  // cancelled by stop or by the engine's end: touch nothing
        }
    }
    strike(&SystemJournal::strikeTunnelProcess);
    removeHostRoute();
    try {
        // Its interface is gone; a new one by that name is not ours.
        co_await announce(std::nullopt);
    } catch (...) {
    }
    emit(EngineEvent::exited());
    removeDNS();
    strike(&SystemJournal::strikeDNS);
    (void)signal;
}

Task<void> OpenVPNEngine::stop() {
    // stop must finish even inside a cancelled task: run it as its own task,
    // detached from the caller's cancellation, and do not let the caller's
    // cancelled state turn this await into an immediate throw.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::co_spawn(
        collaborators_.executor, stopNow(),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

Task<void> OpenVPNEngine::stopNow() {
    stopping_ = true;
    if (monitor_) {
        monitor_->emit(asio::cancellation_type::terminal);
        monitor_.reset();
    }
    bool departed = false;
    if (child_) {
        ::kill(*child_, SIGTERM);
        const SystemTime deadline = collaborators_.clock.now() + timing_.stopGrace;
        bool ending = false;
        {
            const phases::Timer phase{"exit-notice"};
            ending = co_await endAfterNotice(*child_, deadline);
        }
        const phases::Timer phase{"runtime-end"};
        if (ending && co_await awaitUndone(deadline)) {
            departed = true;
            departing_.push_back(*child_);
            asio::co_spawn(collaborators_.executor,
                           reapDeparting(*child_, std::exchange(childEnded_, nullptr),
                                         timing_.stopGrace, life_),
                           asio::detached);
            child_.reset();
        }
        // Woken by the child's end; the grace period only bounds the wait.
        while (!reapChild() && collaborators_.clock.now() < deadline) {
            try {
                (void)co_await nextChange(deadline - collaborators_.clock.now(), false);
            } catch (...) {
                // An interrupted wait does not end the grace period.
            }
        }
        if (child_) {
            ::kill(*child_, SIGKILL);
            ::waitpid(*child_, nullptr, 0);
            child_.reset();
        }
    }
    if (!departed) {
        strike(&SystemJournal::strikeTunnelProcess);
    }
    // A departing runtime has deleted its routes before its address.
    removeHostRoute();
    closeWatches();
    removeDNS();
    strike(&SystemJournal::strikeDNS);
    if (directory_) {
        removeTunnelDirectory();
        directory_.reset();
    }
    if (!fs::exists(tunnelDirectory())) {
        strike(&SystemJournal::strikeTunnelDirectory);
    }
    event_ = nullptr;
}

// The runtime answers a SIGTERM by sending the gateway its exit notice (so
// that a reconnect with the same name right after is a new session, not a
// renegotiation of this one), and then waits a second for nothing: the
// notice is one datagram, never answered or repeated within that second. A
// second SIGTERM once the notice is out ends it at once, with its routes
// and DNS undone as on every exit. A runtime that shows no notice (a TCP
// gateway, one that ends by itself) or does not go back to its wait in
// time is left to its own end.
Task<bool> OpenVPNEngine::endAfterNotice(pid_t pid, SystemTime deadline) {
    if (!directory_) {
        co_return false;
    }
    LogFollower log(*directory_ / "openvpn.log");
    const SystemTime limit = std::min(deadline, collaborators_.clock.now() + timing_.noticeLimit);
    bool noticed = false;
    while (!reapChild() && collaborators_.clock.now() < limit) {
        if (!noticed) {
            log.poll([&](std::string_view line) {
                noticed = noticed || contains(line, exitNoticeMarker);
            });
        }
        if (noticed && sleepsInItsWait(pid)) {
            ::kill(pid, SIGTERM);
            co_return true;
        }
        try {
            if (noticed) {
                // Nothing tells when the runtime sleeps again: look soon.
                co_await collaborators_.clock.sleep(std::chrono::milliseconds{1});
            } else {
                (void)co_await nextChange(limit - collaborators_.clock.now());
            }
        } catch (...) {
            co_return false;  // the grace period's wait takes over
        }
    }
    co_return false;
}

// The log holds the exit notice's line, then the lines of the runtime's
// end; the runtime is left to end by itself past the grace period's wait.
Task<bool> OpenVPNEngine::awaitUndone(SystemTime deadline) {
    LogFollower log(*directory_ / "openvpn.log");
    bool undone = false;
    while (!reapChild() && collaborators_.clock.now() < deadline) {
        log.poll([&](std::string_view line) {
            undone = undone || std::any_of(undoneMarkers.begin(), undoneMarkers.end(),
                                           [&](auto marker) { return contains(line, marker); });
        });
        if (undone) {
            co_return true;
        }
        try {
            (void)co_await nextChange(deadline - collaborators_.clock.now());
        } catch (...) {
            co_return false;
        }
    }
    co_return false;
}

Task<void> OpenVPNEngine::reapDeparting(pid_t pid,
                                        std::shared_ptr<asio::posix::stream_descriptor> ended,
                                        Duration limit, std::weak_ptr<void> life) {
    using namespace asio::experimental::awaitable_operators;
    // Nothing of the engine is touched before it is known to be there.
    const auto handedOver = std::chrono::steady_clock::now();
    asio::steady_timer grace{co_await asio::this_coro::executor, limit};
    try {
        if (ended) {
            co_await (
                ended->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                grace.async_wait(asio::use_awaitable));
        } else {
            co_await grace.async_wait(asio::use_awaitable);
        }
    } catch (...) {
        // Cut short (the engine went, closing the watch): looked at below.
    }
    if (life.expired()) {
        co_return;  // the engine's destructor ended it
    }
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    phases::report("runtime-end-after-stop", std::chrono::steady_clock::now() - handedOver);
    departing_.erase(std::remove(departing_.begin(), departing_.end(), pid), departing_.end());
    // A newer tunnel's start has put its own runtime in the entry.
    const auto* journal = collaborators_.journal;
    if (journal != nullptr && journal->entries().tunnelProcess &&
        journal->entries().tunnelProcess->pid == pid) {
        strike(&SystemJournal::strikeTunnelProcess);
    }
}

// The directory, the DNS the runtime's up script changes, and the runtime
// process itself: one write, on disk before the first of them is made.
void OpenVPNEngine::journalStart(const VPNConnection& connection) const {
    auto* journal = collaborators_.journal;
    if (journal == nullptr) {
        return;
    }
    const phases::Timer phase{"tunnel-journal"};
    TunnelProcess process = runtimeProcess(0);
    if (process.notBefore > 0) {
        process.notBefore -= 1;  // the tick may turn while the runtime starts
    }
    // The route the runtime adds to reach its gateway outside the tunnel
    // ("redirect-gateway"): the one change of its own that a SIGKILL leaves.
    const auto gateway = connection.node ? connection.node->address : std::nullopt;
    journal->recordTunnelStart(tunnelDirectory(), process,
                               gateway ? hostRouteTowards(*gateway) : std::nullopt);
}

void OpenVPNEngine::removeHostRoute() const {
    auto* journal = collaborators_.journal;
    if (journal == nullptr || !journal->entries().hostRoute) {
        return;
    }
    if (helper::removeHostRoute(*journal->entries().hostRoute)) {
        strike(&SystemJournal::strikeHostRoute);
    }
}

void OpenVPNEngine::journalSpawn(pid_t pid) const {
    auto* journal = collaborators_.journal;
    if (journal == nullptr) {
        return;
    }
    const phases::Timer phase{"tunnel-journal"};
    TunnelProcess process = runtimeProcess(pid);
    const auto& earlier = journal->entries().tunnelProcess;
    process.notBefore = earlier ? earlier->notBefore : 0;
    process.startTime = processStartTime(pid).value_or(0);
    journal->recordTunnelProcess(process);
}

TunnelProcess OpenVPNEngine::runtimeProcess(pid_t pid) const {
    struct stat info {};
    if (::stat(runtime_.c_str(), &info) != 0) {
        throw JournalError{"the runtime copy is gone"};
    }
    return TunnelProcess{.pid = pid,
                         .startTime = 0,
                         .notBefore = ticksSinceBoot(),
                         .executable = runtime_.string(),
                         .device = static_cast<std::uint64_t>(info.st_dev),
                         .inode = static_cast<std::uint64_t>(info.st_ino)};
}

void OpenVPNEngine::strike(void (SystemJournal::*entry)()) const noexcept {
    if (collaborators_.journal == nullptr) {
        return;
    }
    try {
        (collaborators_.journal->*entry)();
    } catch (...) {
        // The entry stays: the next restoration finds the change undone.
    }
}

void OpenVPNEngine::removeTunnelDirectory() const noexcept {
    try {
        removePrivateDirectory(paths_.storageRoot, tunnelDirectory().filename().string());
    } catch (...) {
        // What could not be removed safely stays; the next start refuses it.
    }
}

void OpenVPNEngine::removeLeftovers() const noexcept {
    if (!child_) {
        removeTunnelDirectory();
    }
}

}  // namespace quorvane::helper
