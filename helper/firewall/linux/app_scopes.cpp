// The parts of split tunnelling's cgroup handling that are Linux's own:
// cgroup v2 by its file-system magic, inotify, /proc, and moving a process
// by writing its pid to cgroup.procs.

#include "helper/firewall/app_scopes.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvane::helper {

const char* const nftCgroupBase = "/sys/fs/cgroup";

namespace {

namespace fs = std::filesystem;

std::string readSmall(const fs::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads every event waiting on inotify `fd`; true when one says a
// directory came or went. A watch the kernel dropped (its directory gone)
// says IN_IGNORED after the IN_DELETE its parent already reported: no
// change alone.
bool drainEvents(int fd, std::map<int, fs::path>& watches) {
    alignas(inotify_event) std::array<char, 8192> buffer{};
    bool changed = false;
    for (;;) {
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            return changed;
        }
        const auto size = static_cast<std::size_t>(got);
        for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            if ((event.mask & IN_IGNORED) != 0) {
                watches.erase(event.wd);
            } else {
                changed = true;
            }
            at += sizeof(inotify_event) + event.len;
        }
    }
}

}  // namespace

std::optional<uid_t> processUid(pid_t pid) {
    std::istringstream status{readSmall(fs::path{"/proc"} / std::to_string(pid) / "status")};
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Uid:")) {
            std::istringstream fields{line.substr(4)};
            long real = -1;
            if (fields >> real && real >= 0) {
                return static_cast<uid_t>(real);
            }
        }
    }
    return std::nullopt;
}

fs::path placeInRunScope(const fs::path& root, std::string_view route, pid_t pid, uid_t uid) {
    if ((route != "bypass" && route != "tunnel") || pid <= 0) {
        throw std::runtime_error{"not a route or process"};
    }
    if (processUid(pid) != uid) {
        throw std::runtime_error{"the process is not the caller's"};
    }
    const auto tree = runTree(root);
    std::error_code error;
    fs::create_directory(tree, error);
    if (error) {
        throw std::runtime_error{"cannot make " + tree.string() + ": " + error.message()};
    }
    auto scope = tree / (std::string{route} + "-" + std::to_string(pid));
    fs::create_directory(scope, error);
    if (error) {
        throw std::runtime_error{"cannot make " + scope.string() + ": " + error.message()};
    }
    std::ofstream procs{scope / "cgroup.procs"};
    procs << pid << std::flush;
    if (!procs) {
        fs::remove(scope, error);
        throw std::runtime_error{"cannot move the process into " + scope.string()};
    }
    return scope;
}

std::optional<std::string> cgroupProblem(const fs::path& root) {
    struct statfs info {};
    if ((root / "x").lexically_relative(nftCgroupBase).string().starts_with("..") ||
        ::statfs(root.c_str(), &info) != 0 || info.f_type != CGROUP2_SUPER_MAGIC) {
        return std::string{splitTexts::noCgroups};
    }
    return std::nullopt;
}

ScopeWatch::ScopeWatch(boost::asio::any_io_executor executor, fs::path root,
                       std::vector<fs::path> trees, std::function<void()> changed)
    : executor_{std::move(executor)},
      root_{std::move(root)},
      trees_{std::move(trees)},
      changed_{std::move(changed)} {}

ScopeWatch::~ScopeWatch() = default;

bool ScopeWatch::open() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    stream_ = std::make_unique<boost::asio::posix::stream_descriptor>(executor_, fd);
    rewatch();
    return true;
}

void ScopeWatch::add(const fs::path& directory) {
    const int wd = ::inotify_add_watch(
        stream_->native_handle(), directory.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
    if (wd >= 0) {
        watches_[wd] = directory;
    }
    // A run cgroup that empties is noticed through its events file.
    std::error_code error;
    if (directory.parent_path() == runTree(root_) &&
        fs::exists(directory / "cgroup.events", error)) {
        const int events = ::inotify_add_watch(stream_->native_handle(),
                                               (directory / "cgroup.events").c_str(), IN_MODIFY);
        if (events >= 0) {
            watches_[events] = directory / "cgroup.events";
        }
    }
}

// Adds a watch for every directory there now; one already watched keeps its
// watch, and the kernel drops the watch of one that goes.
void ScopeWatch::rewatch() {
    std::set<fs::path> seen;
    for (const auto& tree : trees_) {
        // The way down to a tree that may not exist yet (the owner not
        // logged in), then every directory below it.
        for (fs::path step = root_;;) {
            std::error_code error;
            if (!fs::is_directory(step, error)) {
                break;
            }
            if (seen.insert(step).second) {
                add(step);
            }
            const auto rest = tree.lexically_relative(step);
            if (rest.empty() || rest == ".") {
                break;
            }
            step /= *rest.begin();
        }
        std::error_code error;
        for (fs::recursive_directory_iterator
                 it{tree, fs::directory_options::skip_permission_denied, error},
             end;
             !error && it != end; it.increment(error)) {
            std::error_code typeError;
            if (it->is_directory(typeError) && seen.insert(it->path()).second) {
                add(it->path());
            }
        }
    }
}

Task<void> ScopeWatch::run() {
    if (!stream_) {
        co_return;
    }
    for (;;) {
        boost::system::error_code error;
        co_await stream_->async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error) {
            co_return;
        }
        const bool changed = drainEvents(stream_->native_handle(), watches_);
        if (changed) {
            rewatch();
            changed_();
        }
    }
}

}  // namespace quorvane::helper
