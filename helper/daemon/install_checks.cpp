/*
 * Turns an installation's property list, account limits, owner record and settings file into
 * checked values. Parsing metadata or the owner is all or nothing: one bad field throws a
 * ClientError with a fixed sentence, and no partial result gets out. The account limits are
 * lenient instead, since an unusable line is skipped and the default stands. They are read first
 * because the owner's uid is judged against them.
 */
#include "helper/daemon/install_checks.hpp"

#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "core/records/errors.hpp"
#include "core/records/json.hpp"
#include "helper/store/secure_store.hpp"

namespace quorvane::helper {
namespace {

[[noreturn]] void fail(std::string_view sentence) {
    throw ClientError{std::string{sentence}};
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

// A string value, read length-aware (a NUL inside stays in the result).
std::optional<std::string> stringValue(plist_t dict, const char* key) {
    const plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) {
        return std::nullopt;
    }
    // Copies the text, because the pointer belongs to the node and dies when the tree is freed.
    return std::string{text, static_cast<std::size_t>(length)};
}

bool teamIdentifier(const std::string& text) {
    return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

}  // namespace

SigningMetadata parseSigningMetadata(std::string_view bytes) {
    // plist_from_memory takes a 32-bit length, so a larger size would be cut short by the cast
    // below.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail(badMetadataMessage);
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    // Takes ownership before the first check, so the tree is freed also when fail() throws. A
    // failed parse leaves `raw` null, which the next test catches.
    const std::unique_ptr<void, PlistFree> root{raw};
    if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) {
        fail(badMetadataMessage);
    }
    auto team = stringValue(raw, "QRVTeamIdentifier");
    auto runtime = stringValue(raw, "QRVRuntimeSHA256");
    auto helper = stringValue(raw, "QRVHelperSHA256");
    if (!team || !teamIdentifier(*team) || !runtime || runtime->size() != 64 || !helper ||
        helper->size() != 64) {
        fail(badMetadataMessage);
    }
    return {std::move(*team), std::move(*runtime), std::move(*helper)};
}

LoginUids readLoginUids(const std::filesystem::path& loginDefs) {
    LoginUids uids;
    std::ifstream in{loginDefs};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words{line};
        std::string key;
        std::string value;
        // A commented-out "#UID_MIN 1000" yields the key "#UID_MIN" and is passed over. Words
        // after the value are ignored.
        if (!(words >> key >> value) || (key != "UID_MIN" && key != "UID_MAX")) {
            continue;
        }
        std::uint32_t number = 0;
        const auto* end = value.data() + value.size();
        const auto [next, error] = std::from_chars(value.data(), end, number);
        // The whole word must be a decimal number: "0x3E8" stops at the "x" and is skipped. If a
        // key is repeated, its last valid line wins.
        if (error != std::errc{} || next != end) {
            continue;
        }
        (key == "UID_MIN" ? uids.min : uids.max) = static_cast<uid_t>(number);
    }
    return uids;
}

uid_t parseOwner(std::string_view bytes, const LoginUids& accounts) {
    Json owner;
    try {
        owner = parseJson(bytes);
    } catch (const std::exception&) {
        fail(badOwnerMessage);
    }
    if (!owner.is_object()) {
        fail(badOwnerMessage);
    }
    for (const auto& [key, value] : owner.items()) {
        // Checked before any narrowing to uid_t: 4294968296 would otherwise wrap to 1000 and pass
        // for a login account. Negative and fractional numbers are refused too.
        if (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            fail(badOwnerMessage);
        }
    }
    if (!owner.contains("uid") ||
        !accounts.contains(static_cast<uid_t>(owner.at("uid").get<std::uint64_t>()))) {
        fail(badOwnerMessage);
    }
    return static_cast<uid_t>(owner.at("uid").get<std::uint64_t>());
}

Settings loadSettings(const std::filesystem::path& file) {
    struct stat info {};
    // Only a missing file means defaults. lstat does not follow links, so a dangling link counts
    // as present and goes on to validation.
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) {
        return Settings{};
    }
    SecureStore::validate(file, 0, false);
    return Settings::parse(SecureStore::rootData(file, infoPlistLimit));
}

}  // namespace quorvane::helper
