#pragma once

// What the DNS, entry and watch tests share: temp dirs, a private D-Bus bus with a
// stand-in resolved on it, private namespaces, and running a real process.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_vtable;

namespace quorvane::testing {

// The message of the `Error` that `action` throws; "(no error)" when it
// returns (another error passes through).
template <class Error, class Action>
std::string messageOf(Action action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644);

// A dbus-daemon of our own on a socket in a temp dir, with a config that
// lets any local user own any name. Stopped (by its pid) in the destructor.
class PrivateBus {
public:
    PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus();
    const std::string& address() const { return address_; }
    // Ends the bus daemon and every connection with it; starts a new one
    // at the same address; both (a system bus restarting).
    void stop();
    void start();
    void restart();

private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// Speaks for logind on a private bus: PrepareForSleep as logind signals
// it, from the owner of its name (or from an impostor, without it).
class LogindStandIn {
public:
    explicit LogindStandIn(const std::string& address, bool ownName = true);
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    // False when the signal could not be sent.
    bool prepareForSleep(bool sleeping);

private:
    ::sd_bus* bus_ = nullptr;
};

// One object of a stand-in service on a private bus, answered on a thread
// of its own from construction until destruction; the construction throws
// when the bus cannot be reached or the name not taken.
struct BusObjectOptions {
    std::string name;       // "org.freedesktop.resolve1"
    std::string path;       // "/org/freedesktop/resolve1"
    std::string interface;  // "org.freedesktop.resolve1.Manager"
    std::string label;      // for the start failure: "stand-in resolved"
    const ::sd_bus_vtable* vtable = nullptr;
    void* userdata = nullptr;
};

class BusObject {
public:
    BusObject(const std::string& address, BusObjectOptions options);
    BusObject(const BusObject&) = delete;
    BusObject& operator=(const BusObject&) = delete;
    ~BusObject();

private:
    void serve(const std::string& address);

    BusObjectOptions options_;
    std::thread thread_;
    int stopFd_ = -1;
    std::mutex readyMutex_;
    std::condition_variable readyChanged_;
    bool ready_ = false;
    std::string startError_;
};

// Owns org.freedesktop.resolve1 on a bus and records the link calls it
// gets, each as one line ("SetLinkDNS 7 1.1.1.1 9.9.9.9").
class ResolvedStandIn {
public:
    explicit ResolvedStandIn(const std::string& address);
    ResolvedStandIn(const ResolvedStandIn&) = delete;
    ResolvedStandIn& operator=(const ResolvedStandIn&) = delete;
    ~ResolvedStandIn();

    std::vector<std::string> calls() const;
    // From now on the named method answers with a D-Bus error.
    void refuse(const std::string& method);

    // Used by the method handlers.
    int answer(const std::string& method, const std::string& line);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> refused_;
    // Last: its thread calls into the members above until it is gone.
    std::unique_ptr<BusObject> object_;
};

// The calls an install makes on the stand-in for the tun link `index`.
std::vector<std::string> resolvedInstallCalls(const std::string& index);

// Moves the calling process into its own mount namespace (made private, so
// nothing propagates to the host) and, when asked, its own network
// namespace. Only for a process with one thread. Returns an error text, empty
// on success.
std::string isolate(bool network);

// Bind-mounts `source` over `target`; an error text, empty on success.
std::string bindMount(const std::filesystem::path& source, const std::filesystem::path& target);
std::string mountTmpfs(const std::filesystem::path& target);

// Creates a tun device named `name` that lives while the returned descriptor
// is open; -1 on failure.
int makeTun(const std::string& name);

// What every resolver test stands on: its own mount and network namespaces,
// `original` (kept in `dir`) bind-mounted over /etc/resolv.conf and read back
// through that path, so a failed mount can never let a test write the host's
// file. An error text, empty on success.
std::string isolateWithResolver(const std::filesystem::path& dir, const std::string& original);

// A tun device for as long as the object lives.
class TunDevice {
public:
    explicit TunDevice(const std::string& name) : fd_{makeTun(name)} {}
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string standardError;
    std::string standardOutput;
};

// Runs `argv` with exactly `environment`, as `uid`/`gid` when given (the
// child drops privileges before exec), and waits for it.
ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment, uid_t uid = 0,
                  gid_t gid = 0);

}  // namespace quorvane::testing
