/*
 * ItemSignal - wakes a thread that found its queue empty as soon as an item
 * is added, instead of leaving it asleep on a timer.
 *
 * The adder calls Notify() after each add. The taker reads Generation()
 * before it looks at the queue; when it finds nothing it calls
 * WaitForChange(seen, ms), which returns at once when an add came after that
 * read, else when the next add comes or `ms` milliseconds have passed (the
 * wait is always bounded). Notify() costs one atomic add while nobody waits.
 */
#ifndef LUMO_ITEM_SIGNAL_H
#define LUMO_ITEM_SIGNAL_H

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace lumo {

class ItemSignal {
public:
    void Notify();
    unsigned long Generation() const { return generation_.load(); }
    void WaitForChange(unsigned long seen, int ms);

private:
    std::atomic<unsigned long> generation_{0};
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace lumo

#endif
