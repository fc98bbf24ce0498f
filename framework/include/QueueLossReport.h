/*
 * QueueLossReport - how often to tell of events that a full queue
 * overwrote. A queue that overruns does so for every add while its reader
 * lags, so a line per add would flood the log (and slow the writer further).
 * The first overrun is told at once; later ones at most once per period,
 * each line with the count of adds that overwrote unread events since the
 * line before. A count held back is told by the first add after the period,
 * whether or not that add overran, or by TakeHeldBack() when the queue
 * stops, so a count is never left untold.
 *
 * Safe for several adding threads; an add that overran nothing and has
 * nothing held back to tell costs one atomic load.
 */
#ifndef LUMO_QUEUE_LOSS_REPORT_H
#define LUMO_QUEUE_LOSS_REPORT_H

#include <atomic>
#include <mutex>

#include "RateLimit.h"

namespace lumo {

class QueueLossReport {
public:
    explicit QueueLossReport(Clock::duration every) : limiter_(every) {}

    // Called after each add (`overran`: the add overwrote unread events).
    // The count to tell now, 0 for nothing to tell.
    unsigned Added(bool overran, Clock::time_point now);
    // At the queue's stop: the count held back, 0 for none.
    unsigned TakeHeldBack();

private:
    std::mutex mutex_;
    ComplaintLimiter limiter_;   // guarded by mutex_
    std::atomic<bool> heldBack_{false};
};

// The period of the "Queue ... full ..." lines of the monitors and the bridge.
constexpr Clock::duration kQueueLossReportEvery = std::chrono::seconds(10);

} // namespace lumo

#endif
