// Open datalog files watched through inotify, changes signalled to the
// writing thread.
#include "DatalogChangeWatch.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "LumoZepMsg.h"

namespace lumo::datalog {
namespace {

// Unlinked or replaced (the link count changes), renamed, or opened or
// written and closed by another: the module's own writes are not watched.
constexpr uint32_t kWatchedChanges = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_OPEN | IN_CLOSE_WRITE;

std::atomic<uint64_t> g_changes{0};

// The handler only counts: the thread that writes the files asks.
void CountChange(int, siginfo_t *, void *) { g_changes.fetch_add(1, std::memory_order_relaxed); }

int ChangeSignal() { return SIGRTMIN + 4; }

// Every loaded instance shares the one signal; it is handed back (ignored)
// when the last one ends, as the handler goes with the library.
std::mutex g_signalMutex;
int g_signalUsers = 0;

bool AcquireSignal()
{
    std::lock_guard<std::mutex> lock(g_signalMutex);
    if (g_signalUsers == 0) {
        struct sigaction old = {};
        if (sigaction(ChangeSignal(), nullptr, &old) != 0)
            return false;
        const bool ours = (old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == CountChange;
        const bool unused = (old.sa_flags & SA_SIGINFO) == 0 && (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN);
        if (!ours && !unused)
            return false;
        struct sigaction action = {};
        action.sa_sigaction = CountChange;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(ChangeSignal(), &action, nullptr) != 0)
            return false;
    }
    ++g_signalUsers;
    return true;
}

void ReleaseSignal()
{
    std::lock_guard<std::mutex> lock(g_signalMutex);
    if (--g_signalUsers > 0)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(ChangeSignal(), &action, nullptr);
}

} // namespace

ChangeWatch::Handle::Handle(Handle &&other) noexcept
    : queue_(std::exchange(other.queue_, -1)), watch_(std::exchange(other.watch_, -1))
{
}

ChangeWatch::Handle &ChangeWatch::Handle::operator=(Handle &&other) noexcept
{
    if (this != &other) {
        Remove();
        queue_ = std::exchange(other.queue_, -1);
        watch_ = std::exchange(other.watch_, -1);
    }
    return *this;
}

void ChangeWatch::Handle::Remove()
{
    if (queue_ >= 0 && watch_ >= 0)
        inotify_rm_watch(queue_, watch_);
    watch_ = -1;
}

ChangeWatch::~ChangeWatch()
{
    if (queue_ < 0)
        return;
    close(queue_);
    ReleaseSignal();
}

uint64_t ChangeWatch::Changes() { return g_changes.load(std::memory_order_acquire); }

bool ChangeWatch::Start()
{
    if (failed_)
        return false;
    failed_ = true; // until it runs
    if (!AcquireSignal()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG,
                      "DATALOG MODULE - signal %d is in use: each line looks at its datalog file first",
                      ChangeSignal());
        return false;
    }
    const int queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (queue < 0 || fcntl(queue, F_SETSIG, ChangeSignal()) != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DATALOG MODULE - no file change queue (%s): each line looks at its datalog file first",
                      std::strerror(errno));
        if (queue >= 0)
            close(queue);
        ReleaseSignal();
        return false;
    }
    queue_ = queue;
    SignalThisThread();
    if (fcntl(queue_, F_SETFL, O_NONBLOCK | O_ASYNC) != 0) {
        close(std::exchange(queue_, -1));
        ReleaseSignal();
        return false;
    }
    failed_ = false;
    return true;
}

// The signal goes to the thread that writes, and only to it: no other
// thread of the bridge has a call cut short by it.
void ChangeWatch::SignalThisThread()
{
    const f_owner_ex owner = {F_OWNER_TID, pid_t(syscall(SYS_gettid))};
    fcntl(queue_, F_SETOWN_EX, &owner);
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, ChangeSignal());
    pthread_sigmask(SIG_UNBLOCK, &signal, nullptr);
    owner_ = pthread_self();
}

ChangeWatch::Handle ChangeWatch::Watch(int fd)
{
    if (!Active() && !Start())
        return {};
    if (!pthread_equal(owner_, pthread_self()))
        SignalThisThread();
    // The open file itself, not whatever its path names by now.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int watch = inotify_add_watch(queue_, path, kWatchedChanges);
    return watch >= 0 ? Handle(queue_, watch) : Handle();
}

void ChangeWatch::Drain()
{
    if (queue_ < 0)
        return;
    alignas(struct inotify_event) char events[4096];
    // Bounded: a queue that never empties is looked at again on the next line.
    for (int reads = 0; reads < 1024; ++reads) {
        const ssize_t n = read(queue_, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

} // namespace lumo::datalog
