// Delivery status of the event being sent (see delivery_status.h).
#include "delivery_status.h"

#include <atomic>

namespace {
std::atomic<int> gEventFailed{0};
std::atomic<unsigned long> gDropped{0};
std::atomic<unsigned long> gFailures{0};
} // namespace

extern "C" {

// Clears only the flag of the current event; both counters run on across events.
void message_delivery_begin(void) { gEventFailed.store(0); }

void message_delivery_report_failure(void)
{
    // Two failures in one event leave the flag at 1 but raise the failure count by 2.
    gEventFailed.store(1);
    gFailures.fetch_add(1);
}

// A drop leaves the event flag as it is.
void message_delivery_report_dropped(void) { gDropped.fetch_add(1); }

int message_delivery_failed(void) { return gEventFailed.load(); }

unsigned long message_delivery_dropped_count(void) { return gDropped.load(); }

unsigned long message_delivery_failure_count(void) { return gFailures.load(); }

} // extern "C"
