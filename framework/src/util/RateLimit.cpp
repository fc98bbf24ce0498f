// Back-off with a cap, and "complain once, then every N".
#include "RateLimit.h"

#include <algorithm>
#include <iterator>

namespace lumo {

// Backoff gives waits that double up to a cap, ComplaintLimiter lets one complaint through per
// period, and RepeatLimiter does so for each text separately. The limiters count what they hold
// back, so the next message let through can report it. Callers pass in the time, and no method
// here takes a lock.
Backoff::Backoff(Millis first, Millis cap)
    : first_(std::max(first, Millis(1))), cap_(std::max(cap, first_)), current_(first_)
{
}

Millis Backoff::Next()
{
    const Millis wait = current_;
    // Comparing with half the cap avoids doubling past it: from 100 with cap 1000 the waits are
    // 100, 200, 400, 800, then 1000.
    current_ = current_ >= cap_ / 2 ? cap_ : current_ * 2;
    return wait;
}

void Backoff::Reset() { current_ = first_; }

ComplaintLimiter::ComplaintLimiter(Clock::duration every) : every_(every) {}

bool ComplaintLimiter::Allow(Clock::time_point now)
{
    if (!last_ || now - *last_ >= every_) {
        last_ = now;
        suppressedBefore_ = suppressed_;
        suppressed_ = 0;
        return true;
    }
    ++suppressed_;
    return false;
}

unsigned ComplaintLimiter::TakeSuppressed()
{
    // Hands over the count without waiting for the next allowed complaint; clearing it keeps the
    // same repeats from being reported twice.
    const unsigned count = suppressed_;
    suppressed_ = 0;
    return count;
}

RepeatLimiter::RepeatLimiter(Clock::duration every, size_t capacity)
    : every_(every), capacity_(std::max<size_t>(capacity, 1))
{
}

bool RepeatLimiter::Allow(const std::string &text, Clock::time_point now)
{
    auto found = seen_.find(text);
    if (found != seen_.end()) {
        Seen &seen = found->second;
        if (now - seen.last < every_) {
            ++seen.suppressed;
            return false;
        }
        suppressedBefore_ = seen.suppressed;
        seen = Seen{now, 0};
        return true;
    }
    MakeRoom(now);
    seen_.emplace(text, Seen{now, 0});
    suppressedBefore_ = 0;
    return true;
}

void RepeatLimiter::MakeRoom(Clock::time_point now)
{
    // Texts whose period is over would pass anyway: forget them first.
    for (auto it = seen_.begin(); it != seen_.end();)
        it = now - it->second.last >= every_ ? seen_.erase(it) : std::next(it);
    // Still full means every text is within its period. Dropping the oldest loses its count, and
    // that text passes as new next time.
    while (seen_.size() >= capacity_) {
        auto oldest = seen_.begin();
        for (auto it = seen_.begin(); it != seen_.end(); ++it)
            if (it->second.last < oldest->second.last)
                oldest = it;
        seen_.erase(oldest);
    }
}

} // namespace lumo
