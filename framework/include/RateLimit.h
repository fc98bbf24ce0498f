/*
 * Two small pacing units for things that keep failing:
 *
 *   Backoff           how long to wait before the next attempt: starts at
 *                     `first`, doubles after each failure, never above `cap`;
 *                     Reset() after a success.
 *   ComplaintLimiter  "complain once, then every N": the first complaint is
 *                     let through, later ones only when `every` has passed
 *                     since the last one let through; the ones held back in
 *                     between are counted.
 *   RepeatLimiter     the same, kept per text: a new text is let through at
 *                     once, a repeat of one let through only when `every`
 *                     has passed since. It remembers at most `capacity`
 *                     texts; when more come, the one let through longest ago
 *                     is forgotten first (so it may pass again early).
 *
 * None takes a lock: each user owns its own, or guards it. Times
 * come from the caller (a monotonic clock), so the units are plain
 * arithmetic and testable without waiting.
 */
#ifndef LUMO_RATE_LIMIT_H
#define LUMO_RATE_LIMIT_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumo {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class Backoff {
public:
    Backoff(Millis first, Millis cap);

    // The wait before the next attempt; each call doubles the next one.
    Millis Next();
    // Back to `first` (after a success).
    void Reset();
    // The wait Next() would give now.
    Millis Current() const { return current_; }

private:
    Millis first_;
    Millis cap_;
    Millis current_;
};

class ComplaintLimiter {
public:
    explicit ComplaintLimiter(Clock::duration every);

    // true: complain now. false: stay quiet (counted in Suppressed()).
    bool Allow(Clock::time_point now);
    // Whether Allow(now) would let a complaint through; changes nothing.
    bool Ready(Clock::time_point now) const { return !last_ || now - *last_ >= every_; }
    // Complaints held back since the last one let through.
    unsigned Suppressed() const { return suppressed_; }
    // Complaints held back before the one just let through (valid after
    // Allow returned true).
    unsigned SuppressedBefore() const { return suppressedBefore_; }
    // Complaints held back since the last one let through, forgotten.
    unsigned TakeSuppressed();

private:
    Clock::duration every_;
    std::optional<Clock::time_point> last_;
    unsigned suppressed_ = 0;
    unsigned suppressedBefore_ = 0;
};

class RepeatLimiter {
public:
    RepeatLimiter(Clock::duration every, size_t capacity);

    // true: say `text` now. false: a repeat within `every` (counted).
    bool Allow(const std::string &text, Clock::time_point now);
    // Repeats of `text` held back before the one just let through (valid
    // after Allow returned true for it).
    unsigned SuppressedBefore() const { return suppressedBefore_; }
    // Texts remembered.
    size_t Size() const { return seen_.size(); }

private:
    struct Seen {
        Clock::time_point last;
        unsigned suppressed = 0;
    };
    void MakeRoom(Clock::time_point now);

    Clock::duration every_;
    size_t capacity_;
    std::unordered_map<std::string, Seen> seen_;
    unsigned suppressedBefore_ = 0;
};

} // namespace lumo

#endif
