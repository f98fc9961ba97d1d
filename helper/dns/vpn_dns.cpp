#include "helper/dns/vpn_dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "helper/dns/file_ops.hpp"
#include "helper/dns/system_dns.hpp"

namespace quorvane::helper {
namespace {

// The record holds two copies of a resolver file at most.
constexpr std::size_t recordLimit = 256 * 1024;

[[noreturn]] void raise(std::string_view sentence) {
    throw DNSError{std::string{sentence}};
}

void requireRoot() {
    if (::geteuid() != 0) {
        raise(dnsAccessFailed);
    }
}

// The record decides what is written to the resolver file on removal, so only
// a file that root alone could have written is trusted.
bool trustworthy(const std::filesystem::path& path) {
    // lstat judges a symlink as itself, so it fails S_ISREG. Mask 022 covers writing by group and
    // others: mode 0600 gives 0 and passes, 0664 gives 020 and fails.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
           (info.st_mode & 022) == 0;
}

}  // namespace

VPNDNS::VPNDNS(const DNSLocations& locations)
    : record_{locations.record}, backends_{systemDNSBackends(locations)} {}

// `backends` must not be empty: chooseBackend calls back() on it.
VPNDNS::VPNDNS(std::filesystem::path record, std::vector<std::unique_ptr<DNSBackend>> backends)
    : record_{std::move(record)}, backends_{std::move(backends)} {}

bool VPNDNS::validInterface(std::string_view dev) {
    if (!dev.starts_with("tun")) {
        return false;
    }
    const auto digits = dev.substr(3);
    // tun0 and tun1234 pass; tun, tun12345 and tun1a do not.
    return !digits.empty() && digits.size() <= 4 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void VPNDNS::update(bool up) {
    // The scripts run as children of the tunnel process.
    const char* dev = std::getenv("dev");
    // Without `dev`, install raises dnsInterfaceInvalid, while removeOwn leaves the record alone.
    const auto interfaceName = dev != nullptr ? std::optional<std::string_view>{dev} : std::nullopt;
    if (up) {
        install(interfaceName, ::getppid());
    } else {
        removeOwn(interfaceName, ::getppid());
    }
}

DNSBackend* VPNDNS::backendNamed(const std::string& kind) const {
    for (const auto& backend : backends_) {
        if (backend->kind() == kind) {
            return backend.get();
        }
    }
    return nullptr;
}

DNSBackend& VPNDNS::chooseBackend() const {
    for (const auto& backend : backends_) {
        if (backend.get() != backends_.back().get() && backend->available()) {
            return *backend;
        }
    }
    return *backends_.back();
}

std::optional<nlohmann::json> VPNDNS::readRecord() const {
    try {
        const auto bytes = fileops::readFile(record_, recordLimit);
        if (!bytes) {
            return std::nullopt;
        }
        if (!trustworthy(record_)) {
            raise(dnsAccessFailed);
        }
        auto record = nlohmann::json::parse(*bytes);
        // install and undo read these two fields without testing them again.
        if (!record.is_object() || !record.contains("backend") || !record["backend"].is_string() ||
            !record.contains("state") || !record["state"].is_object()) {
            raise(dnsAccessFailed);
        }
        return record;
    } catch (const DNSError&) {
        throw;
    } catch (const std::exception&) {
        raise(dnsAccessFailed);
    }
}

void VPNDNS::writeRecord(const nlohmann::json& record) const {
    // With `replace`, bytes that are not UTF-8 come out as U+FFFD; the default handler would
    // throw. The mode 0600 below is one that trustworthy accepts.
    const auto text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!fileops::replaceFile(record_, text, 0600)) {
        throw DNSBackendError{"the record cannot be replaced"};
    }
}

bool VPNDNS::undo(const nlohmann::json& record) const {
    auto* backend = backendNamed(record.at("backend").get<std::string>());
    // No backend here answers to the recorded kind, so the record stays.
    if (backend == nullptr) {
        return false;
    }
    try {
        // Reverting first means a failure keeps the record for another try. If only the deletion
        // fails, the next try runs revert again, so a backend's revert has to bear repetition.
        backend->revert(record.at("state"));
        fileops::removeFile(record_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void VPNDNS::install(std::optional<std::string_view> dev, std::optional<pid_t> tunnelPid) {
    requireRoot();
    auto earlier = readRecord();
    if (!dev || !validInterface(*dev)) {
        raise(dnsInterfaceInvalid);
    }
    auto& backend = chooseBackend();
    try {
        // An install still in place through another backend (resolved came
        // or went since) is undone first, so that one record covers it all.
        if (earlier && earlier->at("backend") != backend.kind()) {
            if (!undo(*earlier)) {
                raise(dnsEnableFailed);
            }
            // plan then gets null and looks at the system afresh, after undo has run.
            earlier.reset();
        }
        const std::string name{*dev};
        auto state = backend.plan(name, earlier ? earlier->at("state") : nlohmann::json{});
        // The record goes first: were the process killed between the two
        // writes, a later removal must still find what to put back.
        nlohmann::json record{{"backend", backend.kind()}, {"interface", name}, {"state", state}};
        if (tunnelPid) {
            record["tunnelPid"] = *tunnelPid;
        }
        writeRecord(record);
        try {
            backend.apply(state);
        } catch (...) {
            // The new record is withdrawn: the earlier one is written back, or the file is deleted
            // when there was none. An exception thrown here replaces the one from apply and also
            // ends as dnsEnableFailed.
            if (earlier) {
                writeRecord(*earlier);
            } else {
                fileops::removeFile(record_);
            }
            throw;
        }
    } catch (const DNSError&) {
        throw;
    } catch (const std::exception&) {
        raise(dnsEnableFailed);
    }
}

bool VPNDNS::remove() {
    requireRoot();
    const auto record = readRecord();
    return !record || undo(*record);
}

bool VPNDNS::removeOwn(std::optional<std::string_view> dev, pid_t tunnelPid) {
    requireRoot();
    const auto record = readRecord();
    if (!record) {
        return true;
    }
    const auto interfaceName = record->find("interface");
    const bool sameInterface = dev && interfaceName != record->end() &&
                               interfaceName->is_string() && *interfaceName == *dev;
    const auto owner = record->find("tunnelPid");
    // A record without tunnelPid, left by an install that was given none, matches any process; one
    // without an interface matches no call. With tun0 and 4711 recorded, a call for tun0 with 4800
    // changes nothing and returns true.
    const bool sameTunnel = owner == record->end() ||
                            (owner->is_number_integer() && owner->get<long long>() == tunnelPid);
    if (!sameInterface || !sameTunnel) {
        return true;  // another tunnel's: not this script's to undo
    }
    return undo(*record);
}

}  // namespace quorvane::helper
