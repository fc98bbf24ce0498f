// Counting the adds that overwrote unread events (QueueLossReport.h).
#include "QueueLossReport.h"

namespace lumo {

unsigned QueueLossReport::Added(bool overran, Clock::time_point now)
{
    if (!overran && !heldBack_.load())
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!overran && (limiter_.Suppressed() == 0 || !limiter_.Ready(now)))
        return 0;
    if (!limiter_.Allow(now)) {
        heldBack_.store(true);
        return 0;
    }
    heldBack_.store(false);
    // Allow() counted an overrun let through as itself; a report of held-back
    // ones alone adds nothing for the add that triggered it.
    return limiter_.SuppressedBefore() + (overran ? 1 : 0);
}

unsigned QueueLossReport::TakeHeldBack()
{
    if (!heldBack_.load())
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    heldBack_.store(false);
    return limiter_.TakeSuppressed();
}

} // namespace lumo
