// Back-off with a cap, and "complain once, then every N".
#include "RateLimit.h"

#include <algorithm>

namespace lumo::bridge {

// A zero `first` would stay zero when doubled, hence the 1 ms floor; `cap_` reads `first_`, so the
// members' declaration order matters.
Backoff::Backoff(Millis first, Millis cap)
    : first_(std::max(first, Millis(1))), cap_(std::max(cap, first_)), current_(first_)
{
}

Millis Backoff::Next()
{
    const Millis wait = current_;
    // Testing against half the cap keeps doubling from overshooting: 1000, 2000, 4000, then 8000
    // for good.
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
    // `last_` stays put, so steady complaints cannot postpone the next one let through.
    ++suppressed_;
    return false;
}

} // namespace lumo::bridge
