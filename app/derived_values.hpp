#pragma once

// Values a model derives from its inputs (texts in the interface language,
// the state on screen), recomputed when an input changed and announced only
// where they differ. Every input change calls `invalidate`: outside a
// batch the values are recomputed at once, inside one (an operation, a
// reply) once, when the outermost batch closes. No change can leave them
// stale, and a burst of changes announces each value once.

#include <functional>
#include <utility>

namespace quorvane::app {

template <typename Values>
class DerivedValues {
public:
    using Compute = std::function<Values()>;
    // Called with the values before and after, which differ.
    using Announce = std::function<void(const Values&, const Values&)>;

    class [[nodiscard]] Batch {
    public:
        explicit Batch(DerivedValues& values) : values_(values) { ++values_.depth_; }
        ~Batch() {
            --values_.depth_;
            values_.settle();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        DerivedValues& values_;
    };

    DerivedValues(Compute compute, Announce announce)
        : compute_(std::move(compute)), announce_(std::move(announce)) {}

    const Values& get() const { return values_; }

    // The first computation, announced to nobody.
    void prime() {
        values_ = compute_();
        dirty_ = false;
    }

    void invalidate() {
        dirty_ = true;
        settle();
    }

    Batch batch() { return Batch(*this); }

private:
    void settle() {
        // A listener may change an input while hearing of a change: that is
        // one more round, not a nested one.
        while (depth_ == 0 && dirty_) {
            dirty_ = false;
            auto next = compute_();
            if (next == values_)
                continue;
            std::swap(next, values_);
            ++depth_;
            announce_(next, values_);
            --depth_;
        }
    }

    Compute compute_;
    Announce announce_;
    Values values_{};
    bool dirty_ = true;
    int depth_ = 0;
};

}  // namespace quorvane::app
