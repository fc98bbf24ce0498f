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
 *
 * Neither takes a lock: each user (one dispatch thread) owns its own. Times
 * come from the caller (a monotonic clock), so the units are plain
 * arithmetic and testable without waiting.
 */
#ifndef LUMO_BRIDGE_RATE_LIMIT_H
#define LUMO_BRIDGE_RATE_LIMIT_H

#include <chrono>
#include <optional>

namespace lumo::bridge {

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
    // Complaints held back since the last one let through.
    unsigned Suppressed() const { return suppressed_; }
    // Complaints held back before the one just let through (valid after
    // Allow returned true).
    unsigned SuppressedBefore() const { return suppressedBefore_; }

private:
    Clock::duration every_;
    std::optional<Clock::time_point> last_;
    unsigned suppressed_ = 0;
    unsigned suppressedBefore_ = 0;
};

} // namespace lumo::bridge

#endif
