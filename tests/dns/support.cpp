#include "tests/dns/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::testing {
namespace {

// Reads errno at the moment of the call, so it belongs directly after the failing call, before
// another library call can overwrite the value.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp() replaces the six X's in place, so the pattern has to be a writable string and
    // holds the real name afterwards.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error{errnoText("mkdtemp")};
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps remove_all() from throwing on a failed removal, which
    // inside a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readText(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty text, so a caller cannot tell it from an empty
    // file.
    std::ifstream in{path, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    {
        // The inner scope closes the stream, so the text is written out before the mode changes.
        // Truncating keeps the existing file instead of replacing it, which matters when the path
        // is a bind mount.
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        out << text;
    }
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

PrivateBus::PrivateBus() {
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    writeText(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>custom</type>\n"
              "  <listen>" +
                  address_ +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\"/>\n"
                  "    <allow receive_sender=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
    // The configuration is written only here; a later start() reads the same file and so comes up
    // at the same address.
    start();
}

void PrivateBus::start() {
    const auto socket = dir_ / "bus";
    // Removes the socket an earlier daemon may have left, so the path can be bound again. With no
    // file there this does nothing.
    std::filesystem::remove(socket);
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    pid_ = ::fork();
    // If dbus-daemon cannot be executed the child exits with 127. The parent does not look at that
    // status; it notices because no connection is ever accepted, and throws.
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The socket file appears at bind(), before the daemon listens: ready
    // is when a connection is taken, or a client racing it is refused.
    const auto accepting = [&socket] {
        sockaddr_un peer{};
        peer.sun_family = AF_UNIX;
        const std::string path = socket.string();
        // A path that does not fit with its terminating zero can never be connected to, so the
        // probe reports false. The zeroed structure supplies the terminator for a path that fits.
        if (path.size() >= sizeof peer.sun_path) {
            return false;
        }
        std::copy(path.begin(), path.end(), peer.sun_path);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool taken = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&peer),
                                                   sizeof peer) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        return taken;
    };
    // At most 500 probes with 10 ms pauses, about 5 seconds, and then one last probe that decides
    // between success and the exception.
    for (int i = 0; i < 500 && !accepting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    if (!accepting()) {
        throw std::runtime_error{"dbus-daemon did not start"};
    }
}

// Waiting for the child means the daemon is really gone on return, so restart() cannot overlap two
// of them. Resetting the pid makes a second stop() harmless, as when the destructor follows an
// explicit one.
void PrivateBus::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void PrivateBus::restart() {
    stop();
    start();
}

PrivateBus::~PrivateBus() {
    stop();
}

LogindStandIn::LogindStandIn(const std::string& address, bool ownName) {
    // The chain stops at the first failing step. Without ownName only the name request is left
    // out, so the signals still go out, but from a connection that does not own logind's name.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
        (ownName && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)) {
        // The destructor does not run for a constructor that throws, so the connection is released
        // here.
        sd_bus_flush_close_unref(bus_);
        throw std::runtime_error{"the stand-in logind could not take its name on " + address};
    }
}

LogindStandIn::~LogindStandIn() {
    sd_bus_flush_close_unref(bus_);
}

bool LogindStandIn::prepareForSleep(bool sleeping) {
    const bool sent =
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", static_cast<int>(sleeping)) >= 0;
    // Emitting may only queue the signal; the flush pushes it out before returning, so a test can
    // start waiting for the effect at once. Both steps must succeed for true.
    return sd_bus_flush(bus_) >= 0 && sent;
}

namespace {

ResolvedStandIn* standIn(void* userdata) {
    return static_cast<ResolvedStandIn*>(userdata);
}

int setLinkDNS(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    int index = 0;
    int r = sd_bus_message_read(m, "i", &index);
    std::string line = "SetLinkDNS " + std::to_string(index);
    r = r < 0 ? r : sd_bus_message_enter_container(m, 'a', "(iay)");
    while (r >= 0 && sd_bus_message_enter_container(m, 'r', "iay") > 0) {
        int family = 0;
        const void* bytes = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_read(m, "i", &family);
        r = r < 0 ? r : sd_bus_message_read_array(m, 'y', &bytes, &size);
        std::array<char, INET6_ADDRSTRLEN> text{};
        if (r >= 0 && inet_ntop(family, bytes, text.data(), text.size()) != nullptr) {
            line += " ";
            line += text.data();
        }
        // The struct has to be left before the next array element can be entered.
        r = r < 0 ? r : sd_bus_message_exit_container(m);
    }
    // A negative result makes sd-bus answer the caller with an error, and the malformed call is
    // not recorded.
    if (r < 0) {
        return r;
    }
    return standIn(userdata)->answer("SetLinkDNS", line) < 0
               ? sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "no")
               : sd_bus_reply_method_return(m, "");
}

int setLinkDomains(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    int index = 0;
    int r = sd_bus_message_read(m, "i", &index);
    std::string line = "SetLinkDomains " + std::to_string(index);
    r = r < 0 ? r : sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* domain = nullptr;
    int routingOnly = 0;
    // Reading yields 0 at the end of the array, which ends the loop without an error. The
    // assignment inside the condition keeps a negative result for the check below.
    while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &domain, &routingOnly)) > 0) {
        // A routing-only domain is marked with a tilde, so the root domain "." is recorded as "
        // ~." and an ordinary one as its bare name.
        line += routingOnly != 0 ? " ~" : " ";
        line += domain;
    }
    if (r < 0) {
        return r;
    }
    return standIn(userdata)->answer("SetLinkDomains", line) < 0
               ? sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "no")
               : sd_bus_reply_method_return(m, "");
}

int setLinkDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    int index = 0;
    int enable = 0;
    // sd-bus stores a boolean "b" through an int pointer; a bool here would be overwritten past
    // its end.
    const int r = sd_bus_message_read(m, "ib", &index, &enable);
    if (r < 0) {
        return r;
    }
    const auto line = "SetLinkDefaultRoute " + std::to_string(index) + (enable ? " yes" : " no");
    return standIn(userdata)->answer("SetLinkDefaultRoute", line) < 0
               ? sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "no")
               : sd_bus_reply_method_return(m, "");
}

int revertLink(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    int index = 0;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) {
        return r;
    }
    return standIn(userdata)->answer("RevertLink", "RevertLink " + std::to_string(index)) < 0
               ? sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "no")
               : sd_bus_reply_method_return(m, "");
}

// Each input signature has to match what its handler reads. The unprivileged flag lets callers
// other than root use the methods. sd-bus keeps a pointer to the table, hence the static storage.
const sd_bus_vtable managerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

BusObject::BusObject(const std::string& address, BusObjectOptions options)
    : options_{std::move(options)} {
    // The descriptor has to exist before the thread starts, because serve() polls it.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread{[this, address] { serve(address); }};
    std::unique_lock lock{readyMutex_};
    readyChanged_.wait(lock, [this] { return ready_; });
    // After a failed start serve() skips its loop and returns, so the join is short. It is needed
    // because destroying a thread that is still joinable ends the program.
    if (!startError_.empty()) {
        lock.unlock();
        thread_.join();
        ::close(stopFd_);
        throw std::runtime_error{startError_};
    }
}

BusObject::~BusObject() {
    const std::uint64_t one = 1;
    // Makes the eventfd readable, which wakes the poll in serve(). The descriptor is closed only
    // after the join, so the thread never polls a closed one.
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
}

// The connection is created, used and released on this thread alone. The object is added before
// the name is requested, so a client that sees the name owned also finds the methods.
void BusObject::serve(const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_new(&bus);
    r = r < 0 ? r : sd_bus_set_address(bus, address.c_str());
    r = r < 0 ? r : sd_bus_set_bus_client(bus, 1);
    r = r < 0 ? r : sd_bus_start(bus);
    r = r < 0 ? r
              : sd_bus_add_object_vtable(bus, &slot, options_.path.c_str(),
                                         options_.interface.c_str(), options_.vtable,
                                         options_.userdata);
    r = r < 0 ? r : sd_bus_request_name(bus, options_.name.c_str(), 0);
    {
        std::lock_guard lock{readyMutex_};
        // Set on failure as well, or the constructor would wait forever; startError_ tells it
        // which of the two happened.
        ready_ = true;
        if (r < 0) {
            startError_ = options_.label + ": " + std::strerror(-r);
        }
    }
    readyChanged_.notify_all();
    while (r >= 0) {
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        std::array<pollfd, 2> fds{pollfd{sd_bus_get_fd(bus), POLLIN, 0},
                                  pollfd{stopFd_, POLLIN, 0}};
        // Only input is waited for, so the 100 ms limit brings sd_bus_process() back for work that
        // no input announces, such as output still queued.
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
    }
    // After an early failure slot or bus may still be null, which both release calls accept.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

ResolvedStandIn::ResolvedStandIn(const std::string& address)
    : object_{std::make_unique<BusObject>(
          address, BusObjectOptions{.name = "org.freedesktop.resolve1",
                                    .path = "/org/freedesktop/resolve1",
                                    .interface = "org.freedesktop.resolve1.Manager",
                                    .label = "stand-in resolved",
                                    .vtable = managerVTable,
                                    .userdata = this})} {}

ResolvedStandIn::~ResolvedStandIn() = default;

std::vector<std::string> ResolvedStandIn::calls() const {
    // Returns a copy made under the lock, because the bus thread may append a line at any time.
    std::lock_guard lock{mutex_};
    return calls_;
}

void ResolvedStandIn::refuse(const std::string& method) {
    std::lock_guard lock{mutex_};
    refused_.push_back(method);
}

int ResolvedStandIn::answer(const std::string& method, const std::string& line) {
    std::lock_guard lock{mutex_};
    // Recorded before the refusal is looked up, so a refused call shows in calls() too.
    calls_.push_back(line);
    return std::find(refused_.begin(), refused_.end(), method) != refused_.end() ? -1 : 0;
}

std::string isolate(bool network) {
    const int flags = CLONE_NEWNS | (network ? CLONE_NEWNET : 0);
    if (::unshare(flags) != 0) {
        return errnoText("unshare");
    }
    // Recursive, so that mounts below / become private along with it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errnoText("make / private");
    }
    if (network) {
        // The loopback link of a fresh namespace starts down.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        // An interface name holds at most 15 characters; the zeroed request provides the final
        // zero.
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        request.ifr_flags = IFF_UP;
        ::ioctl(fd, SIOCSIFFLAGS, &request);
        ::close(fd);
    }
    return {};
}

std::string bindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return errnoText("bind " + source.string() + " over " + target.string());
    }
    return {};
}

std::string mountTmpfs(const std::filesystem::path& target) {
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return errnoText("tmpfs over " + target.string());
    }
    return {};
}

std::string isolateWithResolver(const std::filesystem::path& dir, const std::string& original) {
    static const std::filesystem::path resolvConf = "/etc/resolv.conf";
    // Isolation comes first: a bind mount made before it would land in the namespace the process
    // started in.
    if (auto error = isolate(true); !error.empty()) {
        return error;
    }
    writeText(dir / "resolv.conf", original);
    if (auto error = bindMount(dir / "resolv.conf", resolvConf); !error.empty()) {
        return error;
    }
    if (readText(resolvConf) != original) {
        return "not our bind mount: stopping";
    }
    return {};
}

TunDevice::~TunDevice() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int makeTun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq request{};
    // IFF_NO_PI leaves out the four-byte header in front of each packet. The device is not made
    // persistent, so closing the descriptor removes it.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

std::string drain(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    // Ends at end of file, that is, when the last write end of the pipe is closed.
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment, uid_t uid, gid_t gid) {
    // Owns the "KEY=value" strings that env points into. It is filled completely before the
    // pointers are taken, because growing the vector can move the strings.
    std::vector<std::string> envText;
    for (const auto& [key, value] : environment) {
        envText.push_back(key + "=" + value);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : envText) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);

    std::array<int, 2> errPipe{};
    std::array<int, 2> outPipe{};
    // Close-on-exec drops the original pipe ends in the new program; only the copies made by
    // dup2() stay open.
    if (::pipe2(errPipe.data(), O_CLOEXEC) != 0 || ::pipe2(outPipe.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error{errnoText("pipe")};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        // Groups go first, since after giving up the user id the process may no longer change
        // them. With uid 0 the whole step is skipped, gid included. A failure exits with 126, a
        // failed exec with 127.
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0)) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    // The parent's write ends are closed by now; while they were open, drain() would never see the
    // end of the output.
    ProcessResult result;
    // Both pipes are small for these processes; read stderr, then stdout.
    result.standardError = drain(errPipe[0]);
    result.standardOutput = drain(outPipe[0]);
    ::close(errPipe[0]);
    ::close(outPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// These must equal the handlers' lines character for character: for "7" the second is
// "SetLinkDomains 7 ~.".
std::vector<std::string> resolvedInstallCalls(const std::string& index) {
    return {"SetLinkDNS " + index + " 1.1.1.1 9.9.9.9", "SetLinkDomains " + index + " ~.",
            "SetLinkDefaultRoute " + index + " yes"};
}

}  // namespace quorvane::testing
