#pragma once

// Which of the owner's cgroups belong to the apps split tunnelling names.
// Desktop sessions start each app in a systemd unit of its own under the
// user's manager, named after the app's desktop-file ID:
//
//   app-flatpak-org.mozilla.firefox-12345.scope     (Flatpak)
//   app-gnome-org.gnome.Terminal-6789.scope         (a launcher's scope)
//   app-org.kde.konsole@8f3a.service                (a launcher's service)
//   app-gnome-firefox\x2desr-2468.scope             ('-' in an ID escaped)
//
// The watch follows the owner's tree with inotify, so a scope is matched
// the moment it appears and dropped when it goes.

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.hpp"
#include "core/records/split_tunnel.hpp"
#include "core/system/unique_fd.hpp"

namespace quorvane::helper {

// Where nftables looks up the cgroups a rule names: a set of cgroups is
// written as paths relative to it.
extern const char* const nftCgroupBase;

// The desktop-file ID a unit name carries, unescaped; none for a unit that
// is not an app's. Launcher and instance are dropped.
std::optional<std::string> appIdOfUnit(std::string_view unit);

// `\xNN` sequences of a systemd unit name decoded; none when one is
// malformed or decodes to a NUL or '/'.
std::optional<std::string> unescapeUnitName(std::string_view name);

// The owner's part of the cgroup tree below `root`.
std::filesystem::path ownerTree(const std::filesystem::path& root, uid_t owner);
// Where the helper places processes `quorvanectl run` asks for.
std::filesystem::path runTree(const std::filesystem::path& root);

// Whether `path` can stand in a ruleset as a cgroup path: components of
// unit-name characters only, nothing that could end a quoted string.
bool isCgroupPath(std::string_view path);

// A cgroup matched, by its path relative to nftCgroupBase.
struct MatchedScope {
    std::string path;
    std::string app;  // the desktop-file ID, or "run:bypass" / "run:tunnel"
    bool operator==(const MatchedScope&) const = default;
    auto operator<=>(const MatchedScope&) const = default;
};

// The scopes below `tree` (recursively) of apps in `apps`, by path relative
// to `base`; scopes outside `base` cannot be named in a rule and are left
// out.
std::vector<MatchedScope> matchScopes(const std::filesystem::path& tree,
                                      const std::set<std::string>& apps,
                                      const std::filesystem::path& base);

// The `quorvanectl run` cgroups below `tree` still holding processes, by
// route ("bypass" or "tunnel"); empty ones are removed on the way.
std::vector<MatchedScope> runScopes(const std::filesystem::path& tree,
                                    const std::filesystem::path& base);

// The cgroups split tunnelling marks for `preferences`: the chosen apps'
// scopes in the owner's tree, and the `quorvanectl run` cgroups whose route
// the mark stands for (bypass in exclude mode, tunnel in include mode).
std::vector<MatchedScope> markedScopes(SplitMode mode, const std::vector<std::string>& apps,
                                       const std::filesystem::path& root, uid_t owner,
                                       const std::filesystem::path& base = nftCgroupBase);

// Moves process `pid`, which must belong to `uid`, into a new `quorvanectl
// run` cgroup for `route` ("bypass" or "tunnel") below `root`. Throws
// std::runtime_error saying why it could not.
std::filesystem::path placeInRunScope(const std::filesystem::path& root, std::string_view route,
                                      pid_t pid, uid_t uid);

// The real uid of process `pid`; none when it is gone.
std::optional<uid_t> processUid(pid_t pid);

// Why split tunnelling cannot work with cgroups at `root`: none when it is
// a cgroup v2 hierarchy below nftCgroupBase.
std::optional<std::string> cgroupProblem(const std::filesystem::path& root);

// Watches a tree for directories coming and going; `changed` runs on the
// loop after each burst of them.
class ScopeWatch {
public:
    ScopeWatch(boost::asio::any_io_executor executor, std::filesystem::path root,
               std::vector<std::filesystem::path> trees, std::function<void()> changed);
    ~ScopeWatch();
    ScopeWatch(const ScopeWatch&) = delete;
    ScopeWatch& operator=(const ScopeWatch&) = delete;

    // False when inotify cannot be had; the watch then does nothing.
    bool open();
    Task<void> run();

private:
    void rewatch();
    void add(const std::filesystem::path& directory);

    boost::asio::any_io_executor executor_;
    std::filesystem::path root_;
    std::vector<std::filesystem::path> trees_;
    std::function<void()> changed_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> stream_;
    std::map<int, std::filesystem::path> watches_;
};

}  // namespace quorvane::helper
