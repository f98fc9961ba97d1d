/*
 * Turns SIGINT into an event that poll can wait for, and reads a line with echo off. The signal
 * handler writes a byte to a pipe, which wait polls beside the caller's descriptor. Pipe and
 * previous action are globals, so only one InterruptWatch may be alive at a time. While echo is
 * off, readLine installs its own handler, then puts the earlier one back.
 */
#include "cli/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace quorvane::cli {

namespace {

int interruptPipe[2] = {-1, -1};
struct sigaction previousInterrupt {};

// The write never blocks: when the pipe is full the byte is dropped, but those already there still
// report the interrupt.
void onInterrupt(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(interruptPipe[1], &byte, 1);
}

// The terminal settings to restore if Ctrl-C arrives while echo is off.
termios savedTerminal{};
volatile std::sig_atomic_t echoOff = 0;

void restoreEchoAndDie(int signal) {
    if (echoOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    // With the default action back, the raised signal ends the process as an ordinary Ctrl-C
    // would.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

InterruptWatch::InterruptWatch() {
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("pipe failed");
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previousInterrupt);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &previousInterrupt, nullptr);
    ::close(interruptPipe[0]);
    ::close(interruptPipe[1]);
    interruptPipe[0] = interruptPipe[1] = -1;
}

InterruptWatch::Event InterruptWatch::wait(std::chrono::milliseconds timeout, int fd) {
    pollfd entries[2] = {{interruptPipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    const int ready = ::poll(entries, count, static_cast<int>(timeout.count()));
    // If Ctrl-C cut the poll short, its byte stays in the pipe and the next wait reports it.
    if (ready < 0 && errno == EINTR) {
        return Event::timeout;
    }
    if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
        // Emptying the pipe merges several presses into one event; the non-blocking read ends the
        // loop.
        char drain[16];
        while (::read(interruptPipe[0], drain, sizeof drain) > 0) {
        }
        return Event::interrupt;
    }
    // Hang-up and error count as ready too, so the caller's read meets them.
    if (ready > 0 && count == 2 && entries[1].revents != 0) {
        return Event::ready;
    }
    return Event::timeout;
}

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

std::optional<std::string> readLine(const std::string& prompt, bool echo) {
    const bool terminal = isTerminal(STDIN_FILENO);
    struct sigaction previous {};
    const bool hide = terminal && !echo && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    if (hide) {
        struct sigaction action {};
        action.sa_handler = restoreEchoAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous);
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Set before echo goes off, so a Ctrl-C in between still restores the terminal.
        echoOff = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // Only now: whatever is typed once the prompt shows is already hidden.
    if (terminal) {
        std::cerr << prompt << std::flush;
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoOff = 0;
        ::sigaction(SIGINT, &previous, nullptr);
        std::cerr << '\n';
    }
    // A last line without a line break is still returned; an empty line gives "", not nullopt.
    if (!got && line.empty()) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace quorvane::cli
