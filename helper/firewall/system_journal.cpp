/*
 * Keeps the helper's record of system changes as a JSON file, with the same entries in memory.
 * SystemJournal::open checks who owns the file, decodes it strictly and checks the recorded tunnel
 * process against the runtime copy; anything unexpected throws JournalError. After that, each
 * change copies entries_, edits the copy and passes it to record or strike, which end in write, so
 * file and memory move together. Named steps let a chosen fault point kill the process around a
 * write.
 */
#include "helper/firewall/system_journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/system/io.hpp"
#include "core/system/unique_fd.hpp"
#include "helper/store/atomic_file.hpp"

namespace quorvane::helper {
namespace {

using nlohmann::json;
constexpr int journalVersion = 1;

// Marked noreturn because callers go on to use the value they have just checked, with no return of
// their own on the failing path.
[[noreturn]] void damaged(const std::string& what) {
    throw JournalError{"the system-change journal is damaged: " + what};
}

const json& member(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) {
        damaged(std::string{"missing "} + key);
    }
    return object.at(key);
}

// The parser stores a non-negative integer as unsigned, so -1, 1.0 and "1" are all refused here
// before any conversion could change them.
std::uint64_t unsignedMember(const json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_number_unsigned()) {
        damaged(key);
    }
    return value.get<std::uint64_t>();
}

std::string stringMember(const json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) {
        damaged(key);
    }
    return value.get<std::string>();
}

// Paths in the journal are only ever absolute and plain.
std::string absolutePath(const json& object, const char* key) {
    // The checks are on the text alone: "/a/../b" and "/a/.." are refused, while "/a/..b" passes
    // because its last part is an ordinary name. A NUL is refused because C calls would see the
    // path end there.
    auto path = stringMember(object, key);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
        path.find("/../") != std::string::npos || path.ends_with("/..")) {
        damaged(key);
    }
    return path;
}

// processFrom demands each of these keys, so a key renamed or dropped here makes the next start
// refuse the journal.
json processJson(const TunnelProcess& process) {
    return {{"pid", process.pid},
            {"startTime", process.startTime},
            {"notBefore", process.notBefore},
            {"executable", process.executable},
            {"device", process.device},
            {"inode", process.inode}};
}

TunnelProcess processFrom(const json& value) {
    TunnelProcess process;
    const auto pid = unsignedMember(value, "pid");
    // Checked on the 64-bit value, before the cast to pid_t: 4294967295 would otherwise become -1,
    // which kill() takes as every process. 4194304 itself still passes, and so does 0, the mark of
    // a spawn whose pid was not yet recorded.
    if (pid > 4194304) {  // the kernel's pid_max ceiling
        damaged("pid");
    }
    process.pid = static_cast<pid_t>(pid);
    process.startTime = unsignedMember(value, "startTime");
    process.notBefore = unsignedMember(value, "notBefore");
    process.executable = absolutePath(value, "executable");
    process.device = unsignedMember(value, "device");
    process.inode = unsignedMember(value, "inode");
    return process;
}

json routeJson(const HostRoute& route) {
    return {
        {"destination", route.destination}, {"gateway", route.gateway}, {"device", route.device}};
}

HostRoute routeFrom(const json& value) {
    HostRoute route{.destination = stringMember(value, "destination"),
                    .gateway = stringMember(value, "gateway"),
                    .device = stringMember(value, "device")};
    // Both ends must be of one address family: an IPv4 destination with an IPv6 gateway is damage
    // even though each is valid alone.
    if (!isIPAddress(route.destination) || !isIPAddress(route.gateway) ||
        isIPv6Address(route.destination) != isIPv6Address(route.gateway) ||
        !isInterfaceName(route.device)) {
        damaged("hostRoute");
    }
    return route;
}

// A location's id as the service names it: printable and short.
std::string nodeId(const json& value) {
    if (!value.is_string()) {
        damaged("intent tunnel");
    }
    auto id = value.get<std::string>();
    // The cast lets bytes from 0x80 up through, so UTF-8 ids pass; as a signed char, 0xC3 would be
    // -61 and fail the comparison. An empty id passes too. The limit below counts bytes: 256 is
    // accepted, 257 is not.
    const bool printable = std::all_of(id.begin(), id.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
    if (id.size() > 256 || !printable) {
        damaged("intent tunnel");
    }
    return id;
}

// Absent in journals of helpers from before it was kept: nothing wanted.
Intent intentFrom(const json& document) {
    Intent intent;
    if (!document.contains("intent")) {
        return intent;
    }
    const auto& value = document.at("intent");
    if (!value.is_object()) {
        damaged("intent");
    }
    // A missing field keeps its default, but an unknown one is refused, so a wish this helper
    // cannot read is never silently dropped.
    for (const auto& [name, field] : value.items()) {
        if (name == "tunnel") {
            intent.tunnel = nodeId(field);
        } else if (name == "lockdown") {
            if (!field.is_boolean()) {
                damaged("intent lockdown");
            }
            intent.lockdown = field.get<bool>();
        } else {
            damaged("unknown intent " + name);
        }
    }
    return intent;
}

json intentJson(const Intent& intent) {
    json value = json::object();
    if (intent.tunnel) {
        value["tunnel"] = *intent.tunnel;
    }
    value["lockdown"] = intent.lockdown;
    return value;
}

// The only process the orphan rule may end is one of the helper's own
// runtime copy: any other executable in the record is damage.
void requireOwnRuntime(const TunnelProcess& process, const std::filesystem::path& runtime) {
    if (process.executable != runtime.string()) {
        damaged("tunnelProcess executable");
    }
    // lstat rather than stat, so a symbolic link at the runtime path is judged as a link and fails
    // the regular-file test below.
    struct stat info {};
    if (::lstat(runtime.c_str(), &info) != 0) {
        // Nothing can run it any more: /proc names a deleted image otherwise.
        return;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != process.device ||
        static_cast<std::uint64_t>(info.st_ino) != process.inode) {
        damaged("tunnelProcess executable identity");
    }
}

// Trusted only when root alone could have written it.
void requireRootsOwn(int fd) {
    // Asks the open descriptor, not the path, so the file checked is the very one that is then
    // read.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw JournalError{"the system-change journal is not a regular file"};
    }
    // 022 covers the write bits of group and others: 0644 passes, while 0664 leaves 020 and is
    // refused. Read access for others is not checked.
    if (info.st_uid != 0 || (info.st_mode & 022) != 0) {
        throw JournalError{"the system-change journal is not root's alone"};
    }
}

}  // namespace

JournalEntries decodeJournal(std::string_view bytes) {
    json document;
    try {
        document = json::parse(bytes);
    } catch (const json::exception&) {
        damaged("not JSON");
    }
    // The version comes first, so a journal of another version is refused whole before any of its
    // changes is interpreted.
    if (!document.is_object() || unsignedMember(document, "version") != journalVersion) {
        damaged("version");
    }
    const auto& changes = member(document, "changes");
    if (!changes.is_object()) {
        damaged("changes");
    }
    JournalEntries entries;
    for (const auto& [name, value] : changes.items()) {
        if (name == "firewall") {
            try {
                entries.firewall = FirewallPolicy::fromJson(value);
            } catch (const std::invalid_argument& e) {
                damaged(e.what());
            }
        } else if (name == "dns") {
            // encodeJournal writes this key only when it is true, so a false here did not come
            // from this code.
            if (!value.is_boolean() || !value.get<bool>()) {
                damaged("dns");
            }
            entries.dns = true;
        } else if (name == "tunnelDirectory") {
            // Passes the enclosing object, not `value`, because absolutePath looks the key up
            // itself.
            entries.tunnelDirectory = absolutePath(changes, "tunnelDirectory");
        } else if (name == "tunnelProcess") {
            entries.tunnelProcess = processFrom(value);
        } else if (name == "hostRoute") {
            entries.hostRoute = routeFrom(value);
        } else {
            // A change this helper does not know how to undo: refusing is
            // the only safe answer.
            damaged("unknown change " + name);
        }
    }
    entries.intent = intentFrom(document);
    return entries;
}

std::string encodeJournal(const JournalEntries& entries) {
    json changes = json::object();
    if (entries.firewall) {
        changes["firewall"] = entries.firewall->toJson();
    }
    if (entries.dns) {
        changes["dns"] = true;
    }
    if (entries.tunnelDirectory) {
        changes["tunnelDirectory"] = *entries.tunnelDirectory;
    }
    if (entries.tunnelProcess) {
        changes["tunnelProcess"] = processJson(*entries.tunnelProcess);
    }
    if (entries.hostRoute) {
        changes["hostRoute"] = routeJson(*entries.hostRoute);
    }
    json document{{"version", journalVersion}, {"changes", changes}};
    // An empty wish is left out, and intentFrom reads the missing key as the same default, so the
    // round trip loses nothing.
    if (entries.intent != Intent{}) {
        document["intent"] = intentJson(entries.intent);
    }
    // Compact, on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where the
    // default handler would throw.
    return document.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

SystemJournal::SystemJournal(std::filesystem::path path, std::string faultPoint,
                             JournalEntries entries)
    : path_{std::move(path)}, faultPoint_{std::move(faultPoint)}, entries_{std::move(entries)} {}

SystemJournal SystemJournal::open(std::filesystem::path path, std::string faultPoint) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting for a writer if the path is a FIFO, which requireRootsOwn then rejects.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) {
        // Only a file that does not exist counts as an empty journal. Any other error throws,
        // since taking it for empty would forget changes that still have to be undone.
        if (errno == ENOENT) {
            return SystemJournal{std::move(path), std::move(faultPoint), {}};
        }
        throw JournalError{"the system-change journal cannot be opened: " +
                           std::string{std::strerror(errno)}};
    }
    requireRootsOwn(fd.get());
    const auto bytes = readAll(fd.get(), sizeLimit);
    if (!bytes && errno == EFBIG) {
        damaged("too large");
    }
    if (!bytes) {
        throw JournalError{"the system-change journal cannot be read"};
    }
    auto entries = decodeJournal(*bytes);
    // `path` is still needed here, so it may be moved only in the return below.
    if (entries.tunnelProcess) {
        requireOwnRuntime(*entries.tunnelProcess, runtimeCopyBeside(path));
    }
    return SystemJournal{std::move(path), std::move(faultPoint), std::move(entries)};
}

std::filesystem::path runtimeCopyBeside(const std::filesystem::path& journal) {
    return journal.parent_path() / "bin" / "openvpn";
}

// SIGKILL cannot be caught and runs no destructors, so the process stops as in a real crash. An
// empty fault point disables this.
void SystemJournal::fault(std::string_view step) const {
    if (!faultPoint_.empty() && faultPoint_ == step) {
        ::raise(SIGKILL);
    }
}

void SystemJournal::write(const JournalEntries& next) {
    try {
        writeAtomically(path_.parent_path(), path_.filename().string(),
                        "." + path_.filename().string() + ".", encodeJournal(next), 0600);
    } catch (const std::exception& e) {
        throw JournalError{std::string{"the system-change journal cannot be written: "} + e.what()};
    }
    // Reached only after the file was written: when the write throws, entries_ keeps its former
    // value.
    entries_ = next;
}

void SystemJournal::record(const JournalEntries& next, std::string_view step) {
    // The braces select the list overload below; without them this function would call itself.
    record(next, {step});
}

void SystemJournal::record(const JournalEntries& next,
                           std::initializer_list<std::string_view> steps) {
    // Written before the fault, so a kill at a record step leaves the entry on disk for the next
    // restore to act on.
    write(next);
    for (const auto step : steps) {
        fault(step);
    }
}

void SystemJournal::strike(const JournalEntries& next, std::string_view step) {
    // Striking an absent entry neither writes nor reaches the fault point. restoreNetwork relies
    // on this when it clears everything with no firewall on record.
    if (next == entries_) {
        return;
    }
    // The reverse of record: a kill here leaves the entry on disk although its change is already
    // undone, so the next restore meets it again and the undoing must bear repetition.
    fault(step);
    write(next);
}

void SystemJournal::recordFirewall(const FirewallPolicy& policy) {
    auto next = entries_;
    next.firewall = policy;
    record(next, "record-firewall");
}

// Policy and wish go out in one write, so no crash can leave one without the other.
void SystemJournal::recordBlock(const FirewallPolicy& policy, const Intent& intent) {
    auto next = entries_;
    next.firewall = policy;
    next.intent = intent;
    record(next, "record-firewall");
}

void SystemJournal::recordIntent(const Intent& intent) {
    if (intent == entries_.intent) {
        return;
    }
    auto next = entries_;
    next.intent = intent;
    record(next, "record-intent");
}

// Leaves the intent alone; restoreNetwork clears that separately, before it lifts the rules.
void SystemJournal::strikeFirewall() {
    auto next = entries_;
    next.firewall.reset();
    strike(next, "strike-firewall");
}

void SystemJournal::recordDNS() {
    auto next = entries_;
    next.dns = true;
    record(next, "record-dns");
}

void SystemJournal::strikeDNS() {
    auto next = entries_;
    next.dns = false;
    strike(next, "strike-dns");
}

void SystemJournal::recordTunnelDirectory(const std::filesystem::path& directory) {
    auto next = entries_;
    next.tunnelDirectory = directory.string();
    record(next, "record-tunnel-directory");
}

void SystemJournal::strikeTunnelDirectory() {
    auto next = entries_;
    next.tunnelDirectory.reset();
    strike(next, "strike-tunnel-directory");
}

void SystemJournal::recordTunnelProcess(const TunnelProcess& process) {
    auto next = entries_;
    next.tunnelProcess = process;
    // Pid 0 is recorded before the spawn, and matchingProcesses then searches by executable and
    // notBefore. A later call with the real pid replaces the whole entry.
    record(next, process.pid == 0 ? "record-tunnel-spawn" : "record-tunnel-process");
}

void SystemJournal::recordTunnelStart(const std::filesystem::path& directory,
                                      const TunnelProcess& process,
                                      const std::optional<HostRoute>& route) {
    auto next = entries_;
    next.tunnelDirectory = directory.string();
    next.dns = true;
    next.tunnelProcess = process;
    // Without a route, one recorded earlier stays in the journal rather than being cleared.
    if (route) {
        next.hostRoute = route;
    }
    // One write covers all the entries, so at each of these three steps the file already holds the
    // complete start, not just the part the step is named after.
    record(next, {"record-tunnel-directory", "record-dns", "record-tunnel-spawn"});
}

void SystemJournal::strikeHostRoute() {
    auto next = entries_;
    next.hostRoute.reset();
    strike(next, "strike-host-route");
}

// restoreNetwork handles the host route only once this entry is gone, so striking it early would
// release the route of a live tunnel.
void SystemJournal::strikeTunnelProcess() {
    auto next = entries_;
    next.tunnelProcess.reset();
    strike(next, "strike-tunnel-process");
}

}  // namespace quorvane::helper
