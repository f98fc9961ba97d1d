#pragma once

// What runs after an operation's last step (`quit` chains cancel and
// disconnect this way). A Continuation runs it exactly once: when it goes
// out of scope, on whatever path that is, unless it was handed on first.
// So an operation takes its `Done` into one at the top, and every early
// return, refusal or reply finishes it without a word.

#include <functional>
#include <utility>

namespace quorvane::app {

class Continuation {
public:
    using Done = std::function<void()>;

    Continuation() = default;
    explicit Continuation(Done done) : done_(std::move(done)) {}
    Continuation(Continuation&& other) noexcept : done_(std::exchange(other.done_, {})) {}
    Continuation& operator=(Continuation&& other) noexcept {
        if (this != &other) {
            run();
            done_ = std::exchange(other.done_, {});
        }
        return *this;
    }
    Continuation(const Continuation&) = delete;
    Continuation& operator=(const Continuation&) = delete;
    ~Continuation() { run(); }

    // The `Done` itself, for a callback that must be copyable (a reply
    // handler): the callback takes it into a Continuation of its own.
    [[nodiscard]] Done handOn() { return std::exchange(done_, {}); }

private:
    void run() {
        if (auto done = std::exchange(done_, {}))
            done();
    }

    Done done_;
};

}  // namespace quorvane::app
