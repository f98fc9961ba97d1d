#pragma once

// What quorvanectl needs of the terminal: Ctrl-C as an event it can wait
// for, and a prompt that does not echo.

#include <chrono>
#include <optional>
#include <string>

namespace quorvane::cli {

// While alive, SIGINT no longer ends the process; it is reported by wait().
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    enum class Event { interrupt, ready, timeout };

    // Waits up to `timeout` for Ctrl-C or for `fd` (when >= 0) to become
    // readable.
    Event wait(std::chrono::milliseconds timeout, int fd = -1);
};

// One line from standard input without the line break; when standard input
// is a terminal, `prompt` goes to standard error first and, with `echo`
// false, what is typed is not shown. nullopt at end of input.
std::optional<std::string> readLine(const std::string& prompt, bool echo);

bool isTerminal(int fd);

}  // namespace quorvane::cli
