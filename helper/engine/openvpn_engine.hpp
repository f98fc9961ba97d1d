#pragma once

// The helper's TunnelEngine: runs the verified OpenVPN runtime for one
// connection grant at a time.
//
//   Idle --start--> Starting --"Initialization Sequence Completed"--> Running
//                      |  failure, cancel: stop                         |
//                      v                                                | stop, or the
//                    Idle <----------------- Stopping <-----------------+ process ends
//
// Every failure after the spawn goes through stop, which is the only place
// that ends the process and removes the tunnel directory.

#include <sys/types.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.hpp"
#include "core/async/task.hpp"
#include "core/controller/tunnel_engine.hpp"
#include "core/records/events.hpp"
#include "core/records/settings.hpp"
#include "helper/firewall/system_journal.hpp"

namespace quorvane::helper {

struct EnginePaths {
    std::filesystem::path bundle;       // install root, "/opt/quorvane"
    std::filesystem::path storageRoot;  // "/var/lib/quorvane"
};

// The waits of the engine. Tests shorten them; production uses these.
// The engine wakes on events (the tunnel directory changed, the runtime
// ended); the poll and the interval are only upper bounds between looks.
struct EngineTiming {
    Duration connectDeadline = std::chrono::seconds{50};
    Duration connectPoll = std::chrono::milliseconds{200};
    Duration watchInterval = std::chrono::seconds{2};  // traffic totals
    Duration stopGrace = std::chrono::seconds{5};
    // How long a stop waits for the runtime to have sent its exit notice
    // before it leaves the runtime to end by its own timer.
    Duration noticeLimit = std::chrono::milliseconds{500};
};

class OpenVPNEngine final : public TunnelEngine {
public:
    struct Collaborators {
        Executor executor;  // the engine's own: start, stop and watch run here
        Executor blocking;  // where the executables are hashed and copied
        Clock& clock;
        // Removes the tunnel's DNS; called when a tunnel ends, errors ignored.
        std::function<void()> removeDNS;
        // Where the runtime's log lines and the engine's events are recorded.
        EventRecorder* events = &discardEvents();
        // Where each change to the system is written before it is made;
        // none in tests that look at the engine alone.
        SystemJournal* journal = nullptr;
        // Told the tunnel's interface the moment the runtime opened it (the
        // connect waits for it: the kill switch lets nothing through any
        // interface before), and told none when the runtime ended by itself.
        std::function<Task<void>(std::optional<std::string>)> tunnelOpened{};
    };

    // Where the executables are inside the bundle and in storage.
    static constexpr const char* runtimeInBundle = "runtime/openvpn";
    // The runtime's up and down script (the helper's DNS part on its own).
    static constexpr const char* helperInBundle = "libexec/quorvane-dns-script";

    OpenVPNEngine(Collaborators collaborators, EnginePaths paths, Settings settings,
                  std::string hash, std::string helperHash, EngineTiming timing = {});
    ~OpenVPNEngine() override;
    OpenVPNEngine(const OpenVPNEngine&) = delete;
    OpenVPNEngine& operator=(const OpenVPNEngine&) = delete;

    // Removes a tunnel directory that a helper killed before its stop left
    // behind (it holds the grant's credentials); for start-up, while no
    // tunnel runs. Errors are ignored: what cannot be removed safely stays,
    // and the next start refuses it.
    void removeLeftovers() const noexcept;

    // Re-validates the bundle and refreshes both protected copies.
    void verify() const;

    // Call from a coroutine on the engine's executor.
    Task<void> start(VPNConnection connection, std::function<void(EngineEvent)> event) override;
    Task<void> stop() override;

    const std::filesystem::path& runtime() const { return runtime_; }
    const std::filesystem::path& helperCopy() const { return helper_; }
    std::filesystem::path tunnelDirectory() const { return paths_.storageRoot / "tunnel"; }
    std::optional<pid_t> child() const { return child_; }
    // Runtimes still ending after a stop returned (their routes and DNS
    // undone); each is reaped as it ends.
    const std::vector<pid_t>& departing() const { return departing_; }

    // The runtime's command line for the tunnel directory `dir`.
    std::vector<std::string> arguments(const std::filesystem::path& dir) const;
    // The helper path as the runtime's command-line splitter reads it.
    static std::string quoted(const std::string& path);

private:
    Task<void> stopNow();
    // Sends the second SIGTERM once the exit notice is out; true if it did.
    Task<bool> endAfterNotice(pid_t pid, SystemTime deadline);
    // After that SIGTERM: waits until the runtime has undone its routes and
    // DNS (true) or ended; the rest of its end is its device's removal.
    Task<bool> awaitUndone(SystemTime deadline);
    // Reaps a runtime whose routes and DNS are undone but which is still
    // ending, and only then strikes its journal entry.
    Task<void> reapDeparting(pid_t pid, std::shared_ptr<asio::posix::stream_descriptor> ended,
                             Duration limit, std::weak_ptr<void> life);
    Task<void> waitForConnection(const std::filesystem::path& dir, SystemTime deadline);
    Task<void> watch(std::filesystem::path log, std::filesystem::path status,
                     std::shared_ptr<asio::cancellation_signal> signal);
    std::filesystem::path prepareDirectory();
    pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& console) const;
    void removeDNS() const;
    void removeTunnelDirectory() const noexcept;
    void emit(EngineEvent event) const;
    // Polls the child without blocking; true when it is gone.
    bool reapChild();
    // The journal's side of each change; a stop strikes what it undid and
    // never fails for the journal's sake.
    void journalStart(const VPNConnection& connection) const;
    // The runtime's host route to its gateway, once the runtime is gone:
    // removed if it stayed, and struck.
    void removeHostRoute() const;
    void journalSpawn(pid_t pid) const;
    TunnelProcess runtimeProcess(pid_t pid) const;
    void strike(void (SystemJournal::*entry)()) const noexcept;
    // Waits at most `limit` for the runtime to end or (with `files`) the
    // tunnel directory to change; returns the names of the files that
    // changed (possibly none). Cancelling the caller ends it by throwing.
    Task<std::vector<std::string>> nextChange(Duration limit, bool files = true);
    std::vector<std::string> takeChanges();
    void closeWatches();

    Collaborators collaborators_;
    EnginePaths paths_;
    Settings settings_;
    std::filesystem::path runtime_;
    std::filesystem::path helper_;
    std::string expectedHash_;
    std::string helperHash_;
    EngineTiming timing_;

    std::optional<pid_t> child_;
    // Runtimes that have undone their routes and DNS and are still ending,
    // each reaped by a task of its own; killed if the engine goes first.
    std::vector<pid_t> departing_;
    // Expires with the engine, for the tasks that outlive a stop.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    // Readable once the child has ended (its pidfd), and once something in
    // the tunnel directory changed (inotify). Shared with the waits on them,
    // which may complete after the engine let go of them.
    std::shared_ptr<asio::posix::stream_descriptor> childEnded_;
    std::shared_ptr<asio::posix::stream_descriptor> directoryChanged_;
    std::optional<std::filesystem::path> directory_;
    std::shared_ptr<asio::cancellation_signal> monitor_;
    bool stopping_ = false;
    // The interface the runtime said it opened, as last told.
    std::optional<std::string> interface_;
    Task<void> announce(std::optional<std::string> name);
    // Lines of the runtime's log the connect wait has recorded.
    std::size_t loggedLines_ = 0;
    // The last change recorded, so that a repeated one is recorded once.
    mutable std::optional<EngineEvent::Kind> lastRecorded_;
    std::function<void(EngineEvent)> event_;
};

// The interface of a runtime's "TUN/TAP device tun0 opened" (or "DCO
// device ...") line; none for any other line.
std::optional<std::string> openedInterface(std::string_view line);

// The traffic totals of a status file in format version 1: received from
// "TUN/TAP write bytes", sent from "TUN/TAP read bytes", 0 when missing.
EngineEvent parseStatus(std::string_view text);

}  // namespace quorvane::helper
