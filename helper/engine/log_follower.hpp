#pragma once

// Follows a text file another process appends to (the runtime's log) and
// hands out its lines only once they are complete. The runtime writes a
// line in pieces whenever it pleases; a reader that looked at each read on
// its own would miss a marker cut in two by a read that came in between.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::helper {

class LogFollower {
public:
    // A line that reaches this length without its line feed is handed out
    // as it stands, so a writer that never ends its line cannot make the
    // reader hold on to more than this.
    static constexpr std::size_t defaultLineLimit = 16384;

    explicit LogFollower(std::filesystem::path path, std::size_t lineLimit = defaultLineLimit);

    using LineHandler = std::function<void(std::string_view)>;

    // Calls `line` for every line completed since the last call, in order,
    // without its line feed. A missing or unreadable file gives nothing and
    // keeps the position; a file shorter than what was read (truncated and
    // written anew) is read again from its start.
    void poll(const LineHandler& line);

    // Like poll, then also hands out the unfinished last line: for when the
    // writer has ended and no line feed will come.
    void finish(const LineHandler& line);

    const std::filesystem::path& path() const { return path_; }

private:
    void take(std::string_view bytes, const LineHandler& line);

    std::filesystem::path path_;
    std::size_t lineLimit_;
    std::uint64_t offset_ = 0;  // bytes of the file taken so far, the partial line included
    std::string partial_;       // the last line so far, never longer than lineLimit_
};

}  // namespace quorvane::helper
