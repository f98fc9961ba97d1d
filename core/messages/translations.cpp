/*
 * Turns a language code into a table of texts: the code is checked against the known list, a file
 * is looked for in the app's folder and then the library's, and its bytes are read whole and
 * decoded as JSON. These steps report failure only as an empty table, so a caller cannot tell a
 * missing file from a malformed one. Choosing a code for a system language and locating the
 * library's folder are separate calls.
 */
#include "core/messages/translations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

namespace quorvane::Translations {
namespace {

std::optional<std::filesystem::path> candidate(const std::optional<std::filesystem::path>& folder,
                                               std::string_view code) {
    if (!folder)
        return std::nullopt;
    std::filesystem::path path = *folder / (std::string(code) + ".json");
    std::error_code error;
    // The error_code form does not throw: a path that cannot be examined counts as absent, and
    // `read` goes on to the next folder.
    if (!std::filesystem::exists(path, error))
        return std::nullopt;
    return path;
}

// Plain POSIX reads: a read error (a directory in the file's place, an I/O
// error) must give no table, never an exception.
std::optional<std::string> contents(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt a read before any byte arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool isDirectory(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

Table decode(std::string_view bytes) {
    const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return {};
    Table table;
    for (const auto& [key, value] : document.items()) {
        // One member that is not a string drops the entries gathered so far too: {"a":"x","b":1}
        // gives an empty table, not one entry.
        if (!value.is_string())
            return {};
        table.emplace(key, value.get<std::string>());
    }
    return table;
}

std::string match(std::string_view identifier) {
    if (identifier.starts_with("zh"))
        return "zh-Hans";
    if (identifier.starts_with("pt"))
        return "pt-BR";
    for (std::string_view code : codes) {
        if (identifier == code)
            return std::string(code);
        // The length test comes first so that the index stays inside the identifier. "fr-CA" gives
        // "fr", while "fra" fits no code and ends as "en".
        if (identifier.size() > code.size() && identifier.starts_with(code) &&
            identifier[code.size()] == '-') {
            return std::string(code);
        }
    }
    return "en";
}

Table read(std::string_view code, const std::optional<std::filesystem::path>& appFolder,
           const std::optional<std::filesystem::path>& libraryFolder) {
    // The code becomes part of a path: only the known codes ever do.
    if (std::find(codes.begin(), codes.end(), code) == codes.end())
        return {};
    std::optional<std::filesystem::path> path = candidate(appFolder, code);
    if (!path)
        path = candidate(libraryFolder, code);
    if (!path)
        return {};
    // The folder is settled by now: when a file in the app's folder cannot be read or decoded, the
    // library's copy is not tried.
    const std::optional<std::string> bytes = contents(*path);
    if (!bytes)
        return {};
    return decode(*bytes);
}

const std::optional<std::filesystem::path>& module() {
    // Initialised once, even when several threads call at the same time; a folder that appears
    // later is not noticed.
    static const std::optional<std::filesystem::path> folder =
        []() -> std::optional<std::filesystem::path> {
        for (const char* place : {QRV_BUILD_LOCALES_DIR, QRV_INSTALLED_LOCALES_DIR}) {
            if (isDirectory(place))
                return std::filesystem::path(place);
        }
        return std::nullopt;
    }();
    return folder;
}

}  // namespace quorvane::Translations
