/*
 * Points the resolver file at the tunnel's servers and later puts the earlier one back. plan only
 * reads: it stores what the path holds as `original` and the text to be written as `installed`.
 * apply writes `installed`, and revert restores `original` only while the file still equals
 * `installed`. The state object is all that passes between them, so revert can run in a later
 * process; stringAt, bytesAt and modeAt therefore check its fields as they read them.
 */
#include "helper/dns/resolv_conf_backend.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/encoding/base64.hpp"
#include "helper/dns/file_ops.hpp"

namespace quorvane::helper {
namespace {

// Far above any real resolver file, low enough that the record stays small.
constexpr std::size_t fileLimit = 64 * 1024;
constexpr mode_t defaultMode = 0644;

// The returned reference points into `object`, which must outlive it.
const std::string& stringAt(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) {
        throw DNSBackendError{std::string{"record lacks the string "} + key};
    }
    return object.at(key).get_ref<const std::string&>();
}

std::string bytesAt(const nlohmann::json& object, const char* key) {
    auto bytes = decodeBase64(stringAt(object, key));
    if (!bytes) {
        throw DNSBackendError{std::string{"record holds bad Base64 at "} + key};
    }
    return std::move(*bytes);
}

mode_t modeAt(const nlohmann::json& object) {
    // Absent and symlink originals carry no mode, so apply gives our file 0644 in their place.
    if (!object.contains("mode") || !object.at("mode").is_number_unsigned()) {
        return defaultMode;
    }
    return static_cast<mode_t>(object.at("mode").get<std::uint64_t>() & 0777);
}

}  // namespace

ResolvConfBackend::ResolvConfBackend(std::filesystem::path file) : file_{std::move(file)} {}

std::string ResolvConfBackend::contents() {
    std::string text =
        "# Written by Quorvane while its VPN tunnel is up; the previous file returns when the "
        "tunnel goes down.\n";
    for (const auto resolver : tunnelResolvers) {
        text += "nameserver ";
        text += resolver;
        text += '\n';
    }
    return text;
}

// What the path holds now, in the form `revert` puts back.
nlohmann::json ResolvConfBackend::snapshotOriginal() const {
    struct stat info {};
    // lstat looks at the link itself; stat would describe its target, and the link could not be
    // put back.
    if (::lstat(file_.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return {{"type", "absent"}};
        }
        throw DNSBackendError{"cannot inspect " + file_.string() + ": " + std::strerror(errno)};
    }
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(file_, error);
        if (error) {
            throw DNSBackendError{"cannot read the link " + file_.string()};
        }
        return {{"type", "symlink"}, {"target", target.string()}};
    }
    const auto bytes = fileops::readFile(file_, fileLimit);
    // The file vanished between lstat and the read.
    if (!bytes) {
        return {{"type", "absent"}};
    }
    // Base64 carries bytes that are not valid UTF-8 through JSON unchanged. Only permission bits
    // are kept: st_mode 0100640 is stored as 0640, which is 416 in the record.
    return {{"type", "file"},
            {"bytes", encodeBase64(*bytes)},
            {"mode", static_cast<std::uint64_t>(info.st_mode & 0777)}};
}

nlohmann::json ResolvConfBackend::plan(const std::string& /*interfaceName*/,
                                       const nlohmann::json& earlier) {
    auto original = earlier.is_object() && earlier.contains("original") ? earlier.at("original")
                                                                        : snapshotOriginal();
    return {{"original", std::move(original)}, {"installed", encodeBase64(contents())}};
}

void ResolvConfBackend::write(const std::string& bytes, mode_t mode) const {
    // False means EBUSY. Writing in place keeps the mode the file already has, so `mode` has no
    // effect then.
    if (!fileops::replaceFile(file_, bytes, mode)) {
        fileops::overwriteFile(file_, bytes);
    }
}

void ResolvConfBackend::apply(const nlohmann::json& state) {
    const auto& original = state.at("original");
    write(bytesAt(state, "installed"), modeAt(original));
}

void ResolvConfBackend::revert(const nlohmann::json& state) {
    const auto installed = bytesAt(state, "installed");
    // Someone else (a DHCP client, the administrator) has written the file
    // since: theirs is newer than our saved copy, so it stays.
    struct stat info {};
    // The S_ISREG test comes before readFile, which would throw on a link. A missing file also
    // ends here, and so does an install killed after its record was written but before apply: the
    // path still holds the original, not `installed`.
    if (::lstat(file_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        fileops::readFile(file_, fileLimit) != installed) {
        return;
    }
    const auto& original = state.at("original");
    const auto& type = stringAt(original, "type");
    if (type == "file") {
        write(bytesAt(original, "bytes"), modeAt(original));
    } else if (type == "symlink") {
        fileops::replaceWithSymlink(file_, stringAt(original, "target"));
    } else if (type == "absent") {
        fileops::removeFile(file_);
    } else {
        throw DNSBackendError{"record holds an unknown original type " + type};
    }
}

}  // namespace quorvane::helper
