// Waiting for the peer's answer on a connection that is streaming.
//
// Monitor and bridge speak stop-and-wait: every frame waits for its
// acknowledgement, and the bridge's receive thread then waits for the next
// frame. While a monitor sends a backlog, each answer comes within tens of
// microseconds, and on a loaded or virtual machine going to sleep and being
// woken for it costs as much again, on both ends, for every frame. So a wait
// that follows closely on the last one, on a connection whose last answer
// came quickly, first looks for the answer for a short while without
// sleeping. An idle link never does (its last answer was slow), a monitor
// sending one result now and then never does (its wait does not follow
// closely on the last), and only a few threads at a time may, on machines
// with the processors to spare.
#include "commsInternal.h"

#include <atomic>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace lumocomms {
namespace {

// How long one wait looks without sleeping; also what counts as a quick
// answer. A streaming round trip takes 10-25 µs when neither end sleeps;
// longer looks only cost processor time when many connections share it.
constexpr int64_t kSpinNs = 30 * 1000;
// A wait that starts within this of the end of the last one is streaming.
constexpr int64_t kStreamingGapNs = 1000 * 1000;

// A quarter of the processors this process may run on may look at once;
// none below four, where the looking thread would take the time its peer
// needs to answer. The processors online are not the measure: a process
// confined to a few of them (taskset, a container's cpuset) has only those.
int maxLookers()
{
    static const int most = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                   ? CPU_COUNT(&allowed)
                                   : int(sysconf(_SC_NPROCESSORS_ONLN));
        return processors >= 4 ? processors / 4 : 0;
    }();
    return most;
}

std::atomic<int> lookers{0};

// Each connection is served by one thread at a time, so what the last wait
// saw is kept per thread.
struct LastWait {
    int64_t endedNs = 0;
    bool answeredQuickly = false;
};
thread_local LastWait lastWait;

// True when fd became ready within kSpinNs of start.
bool lookWithoutSleeping(int fd, short events, int64_t start)
{
    if (lookers.fetch_add(1, std::memory_order_relaxed) >= maxLookers()) {
        lookers.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    bool ready = false;
    do {
        pollfd p{fd, events, 0};
        ready = poll(&p, 1, 0) > 0;
    } while (!ready && nowNs() - start < kSpinNs);
    lookers.fetch_sub(1, std::memory_order_relaxed);
    return ready;
}

} // namespace

int waitForAnswer(int fd, short events, int64_t deadline)
{
    const int64_t start = nowNs();
    const bool streaming = lastWait.answeredQuickly && start - lastWait.endedNs < kStreamingGapNs;
    int result = 1;
    if (!streaming || !lookWithoutSleeping(fd, events, start))
        result = waitFd(fd, events, deadline);
    const int64_t end = nowNs();
    lastWait.answeredQuickly = result == 1 && end - start < kSpinNs;
    lastWait.endedNs = end;
    return result;
}

} // namespace lumocomms
