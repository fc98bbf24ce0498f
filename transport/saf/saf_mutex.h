// The queue's locks. An add or a take holds them for a few microseconds, so a
// thread that finds one held spins briefly before it sleeps: with many receive
// threads adding, sleeping at once turned every hand-over into a futex wake
// and a reschedule, and the lock then spent most of its time waking waiters.
#ifndef LUMO_SAF_MUTEX_H
#define LUMO_SAF_MUTEX_H

#include <chrono>
#include <pthread.h>

namespace saf {

// One step of a busy wait: tells the processor the thread is spinning.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() answers true (true) or `limit` has passed (false),
// without sleeping; the clock is read every few turns only.
template <class Done>
bool spinUntil(std::chrono::nanoseconds limit, Done done)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned turn = 1;; ++turn) {
        if (done())
            return true;
        cpuRelax();
        if (turn % 32 == 0 && std::chrono::steady_clock::now() >= until)
            return false;
    }
}

class SpinThenSleepMutex {
public:
    SpinThenSleepMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~SpinThenSleepMutex() { pthread_mutex_destroy(&mutex_); }
    SpinThenSleepMutex(const SpinThenSleepMutex &) = delete;
    SpinThenSleepMutex &operator=(const SpinThenSleepMutex &) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    // Tries for up to `limit` without sleeping; true when it got the lock.
    bool tryLockSpinning(std::chrono::nanoseconds limit)
    {
        return spinUntil(limit, [this] { return try_lock(); });
    }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace saf

#endif
