/*
 * Pulls one top-level string out of a property list, taken from a file or from bytes already in
 * memory. The file route loads the file under the size cap and passes its bytes to the in-memory
 * route, which parses them with libplist and copies the value out. A failure on either route gives
 * an empty optional, so a caller cannot tell a missing file from a missing key.
 */
#include "app/info_plist.hpp"

#include <plist/plist.h>

#include <fstream>
#include <memory>

namespace quorvane::app {

namespace {

// An Info.plist is a few kilobytes; anything far larger is not ours.
constexpr std::streamsize maxPlistBytes = 1 << 20;

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return std::nullopt;
    // The stream opened at its end, so the position is the file size. tellg gives -1 on failure,
    // which the next test rejects together with an empty file.
    const auto size = static_cast<std::streamsize>(in.tellg());
    if (size <= 0 || size > maxPlistBytes)
        return std::nullopt;
    std::string data(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(data.data(), size))
        return std::nullopt;
    return data;
}

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

}  // namespace

std::optional<std::string> readPlistString(const std::string& path, const std::string& key) {
    const auto data = readSmallFile(path);
    if (!data)
        return std::nullopt;
    return plistString(*data, key);
}

std::optional<std::string> plistString(std::string_view data, const std::string& key) {
    if (data.empty() || data.size() > static_cast<std::size_t>(maxPlistBytes))
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
    // Owns the tree before the first check, so each return below frees it. `item` and `text` point
    // into this tree, which is why the result is a copy.
    const std::unique_ptr<void, PlistDeleter> root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;
    plist_t item = plist_dict_get_item(raw, key.c_str());
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return std::nullopt;
    // Length-aware: a value with an embedded NUL stays whole instead of
    // being cut (or aborting, as the copying getter does).
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (!text)
        return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace quorvane::app
