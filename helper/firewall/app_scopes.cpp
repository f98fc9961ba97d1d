/*
 * Finds the cgroups that split tunnelling marks, by reading directory names in the cgroup tree.
 * markedScopes joins two sources: app units in the owner's tree, recognised by appIdOfUnit, and
 * the run cgroups, recognised by their name prefix. Both pass through relativeTo, so a path is
 * returned only if it lies below `base` and holds nothing but unit-name characters. Nothing is
 * cached, so each call shows the tree as it is then; runScopes also removes stale empty cgroups as
 * it goes.
 */
#include "helper/firewall/app_scopes.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "core/records/split_tunnel.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What may follow the last '-' of a scope, or the '@' of a service: the
// launcher's random part.
bool isInstance(std::string_view text) {
    // Letters and digits only, 1 to 64 of them, so a '-', '.' or '\' shows that the text is not an
    // instance. appIdOfUnit holds launcher names to the same rule.
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The backslash is allowed because escaped unit names carry it; quotes, spaces and line breaks are
// not, and '/' is left to isCgroupPath as the separator.
bool isUnitChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.' || c == '-' || c == '@' || c == '\\';
}

std::string readSmall(const fs::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A cgroup.events file that cannot be read gives empty text, so a cgroup that has just gone counts
// as not populated.
bool populated(const fs::path& cgroup) {
    const auto events = readSmall(cgroup / "cgroup.events");
    return events.find("populated 1") != std::string::npos;
}

// Compares the path texts alone, without resolving symlinks. A path outside `base` comes out
// starting with "..", and `base` itself as ".", and both are refused.
std::optional<std::string> relativeTo(const fs::path& path, const fs::path& base) {
    const auto relative = path.lexically_relative(base);
    const auto text = relative.string();
    if (text.empty() || text == "." || text.starts_with("..") || !isCgroupPath(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> unescapeUnitName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        // All four characters of `\x2d` must be present, so a name ending in `\x2` is malformed.
        // Since both digits are checked here, the stoi below cannot throw.
        if (i + 3 >= name.size() || name[i + 1] != 'x' || !isHex(name[i + 2]) ||
            !isHex(name[i + 3])) {
            return std::nullopt;
        }
        const char decoded =
            static_cast<char>(std::stoi(std::string{name.substr(i + 2, 2)}, nullptr, 16));
        if (decoded == '\0' || decoded == '/') {
            return std::nullopt;
        }
        out += decoded;
        // Skips three characters and the loop's own step takes the fourth.
        i += 3;
    }
    return out;
}

// Strips the name from both ends until the ID is left. app-gnome-firefox\x2desr-2468.scope loses
// its prefix and suffix, then "2468" after the last '-', then the launcher "gnome", and
// `firefox\x2desr` decodes to "firefox-esr". Decoding has to come last, or the ID's own '-' would
// be taken for a separator.
std::optional<std::string> appIdOfUnit(std::string_view unit) {
    constexpr std::string_view prefix = "app-";
    if (!unit.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view body = unit.substr(prefix.size());
    if (body.ends_with(".scope")) {
        // app-[<launcher>-]<id>-<random>.scope
        body.remove_suffix(6);
        // A scope must end in an instance, unlike a service, so app-firefox.scope gives none.
        const auto dash = body.rfind('-');
        if (dash == std::string_view::npos || !isInstance(body.substr(dash + 1))) {
            return std::nullopt;
        }
        body = body.substr(0, dash);
    } else if (body.ends_with(".service")) {
        // app-[<launcher>-]<id>[@<random>].service
        body.remove_suffix(8);
        if (const auto at = body.find('@'); at != std::string_view::npos) {
            if (!isInstance(body.substr(at + 1))) {
                return std::nullopt;
            }
            body = body.substr(0, at);
        }
    } else {
        return std::nullopt;
    }
    // The ID's own '-' are escaped, so an unescaped one ends the launcher.
    if (const auto dash = body.find('-'); dash != std::string_view::npos) {
        const auto launcher = body.substr(0, dash);
        if (launcher.empty() || !isInstance(launcher)) {
            return std::nullopt;
        }
        body = body.substr(dash + 1);
        // With the launcher gone, another bare '-' makes the split ambiguous: in
        // app-gnome-firefox-esr-2468.scope "firefox-esr" is left, and the unit is refused rather
        // than guessed at.
        if (body.find('-') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    auto id = unescapeUnitName(body);
    if (!id || !validDesktopId(*id)) {
        return std::nullopt;
    }
    return id;
}

fs::path ownerTree(const fs::path& root, uid_t owner) {
    const auto uid = std::to_string(owner);
    return root / "user.slice" / ("user-" + uid + ".slice") / ("user@" + uid + ".service");
}

fs::path runTree(const fs::path& root) {
    return root / "quorvane-run";
}

// Checks each component between slashes, so "a//b" fails on its empty part and "a/../b" on its
// "..". Paths over 4096 bytes are refused.
bool isCgroupPath(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() == '/' || path.back() == '/') {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == ".." ||
            !std::all_of(part.begin(), part.end(), isUnitChar)) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::vector<MatchedScope> matchScopes(const fs::path& tree, const std::set<std::string>& apps,
                                      const fs::path& base) {
    std::vector<MatchedScope> out;
    std::error_code error;
    if (apps.empty() || !fs::is_directory(tree, error)) {
        return out;
    }
    // The error_code forms keep the walk from throwing when cgroups vanish under it; an error ends
    // the walk and the scopes found so far are still returned.
    for (fs::recursive_directory_iterator
             it{tree, fs::directory_options::skip_permission_denied, error},
         end;
         !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (!it->is_directory(typeError)) {
            continue;
        }
        const auto app = appIdOfUnit(it->path().filename().string());
        if (!app || !apps.contains(*app)) {
            continue;
        }
        // Whatever runs below a matched scope is that app's too: the rules
        // match every level under it.
        it.disable_recursion_pending();
        if (auto path = relativeTo(it->path(), base)) {
            out.push_back(MatchedScope{.path = std::move(*path), .app = *app});
        }
    }
    // Directory order is unspecified, so sorting gives the same list for the same scopes.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<MatchedScope> runScopes(const fs::path& tree, const fs::path& base) {
    std::vector<MatchedScope> out;
    std::error_code error;
    if (!fs::is_directory(tree, error)) {
        return out;
    }
    for (const auto& entry : fs::directory_iterator{tree, error}) {
        const auto name = entry.path().filename().string();
        const bool bypass = name.starts_with("bypass-");
        if (!bypass && !name.starts_with("tunnel-")) {
            continue;
        }
        std::error_code timeError;
        const auto made = fs::last_write_time(entry.path(), timeError);
        // A run cgroup is empty between its creation and the arrival of its process, so one
        // changed less than five seconds ago is kept and listed. An empty one untouched for ten
        // seconds is removed.
        const bool fresh =
            !timeError && fs::file_time_type::clock::now() - made < std::chrono::seconds{5};
        if (!populated(entry.path()) && !fresh) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);  // rmdir: fails while processes remain
            // Still there means the removal failed, for instance because a process joined after
            // the populated check, so it is listed after all.
            if (!fs::exists(entry.path(), ignored)) {
                continue;
            }
        }
        if (auto path = relativeTo(entry.path(), base)) {
            out.push_back(MatchedScope{.path = std::move(*path),
                                       .app = bypass ? "run:bypass" : "run:tunnel"});
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<MatchedScope> markedScopes(SplitMode mode, const std::vector<std::string>& apps,
                                       const fs::path& root, uid_t owner, const fs::path& base) {
    if (mode == SplitMode::off) {
        return {};
    }
    // Building a set drops apps named twice. With no apps chosen, matchScopes returns at once and
    // only run cgroups can follow.
    auto out = matchScopes(ownerTree(root, owner), {apps.begin(), apps.end()}, base);
    const std::string_view marked = mode == SplitMode::exclude ? "run:bypass" : "run:tunnel";
    for (auto& scope : runScopes(runTree(root), base)) {
        if (scope.app == marked) {
            // These follow the app scopes, so each part is sorted but the joined list is not.
            out.push_back(std::move(scope));
        }
    }
    return out;
}

}  // namespace quorvane::helper
