// Waking a taker when an item is added (ItemSignal.h).
#include "ItemSignal.h"

#include <chrono>

namespace lumo {

void ItemSignal::Notify()
{
    // Either a waiter counted itself before this bump (and is signalled
    // here), or its check under the mutex sees the new generation: both
    // sides use sequentially consistent order.
    generation_.fetch_add(1);
    if (waiters_.load() == 0)
        return;
    {
        // A waiter between its check and its sleep holds the mutex: taking
        // it here means the signal cannot fall into that gap.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    changed_.notify_all();
}

void ItemSignal::WaitForChange(unsigned long seen, int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    waiters_.fetch_add(1);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return generation_.load() != seen; });
    waiters_.fetch_sub(1);
}

} // namespace lumo
