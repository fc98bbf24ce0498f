// The exit signals and the stop flag.
//
// The handler only stores the flag and writes one byte into a self-pipe
// (both async-signal-safe). A small stop-watcher thread reads the pipe and
// does what needs locks: it logs the first signal. The same signal again
// stops at once. In a program that asked for a shortened shutdown (a
// monitor, setStopAtOnceShutdown) the waits for running tests end, the main
// thread posts "Going Down ..." and stops the bridge link without freeing
// anything the running tests still use, and ends the process (monitorRun);
// as a last resort the watcher ends the process itself once that shutdown
// has had its seconds. In other programs the watcher ends the process at
// once, rather than unwinding under threads that still run.
#include "LumoMonitor.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "LumoZepMsg.h"

extern "C" {
volatile int signal_flag = 0;
}

namespace {

int g_wakePipe[2] = {-1, -1};
std::once_flag g_watcherOnce;

// Byte written for a signal: the number, with the high bit for "again".
constexpr unsigned char kAgainBit = 0x80;

// Seconds that a shortened shutdown gets before the watcher ends the
// process; 0 ends it at once.
std::atomic<int> g_stopAtOnceSeconds{0};

[[noreturn]] void EndProcessNow()
{
    if (FILE *log = LumoZepMsgGetStream())
        fflush(log);
    fflush(nullptr);
    _exit(0);
}

int MonotonicMilliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

void *StopWatcher(void *)
{
    // Signals go to the other threads; this one only serves the pipe.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    bool armed = false;
    int deadline = 0;
    for (;;) {
        int timeout = -1;
        if (armed) {
            timeout = deadline - MonotonicMilliseconds();
            if (timeout <= 0) {
                LumoZepMsgLog(LumoZepMSG_WARNING, "Shutdown did not finish in time - exiting");
                EndProcessNow();
            }
        }
        struct pollfd pfd = {g_wakePipe[0], POLLIN, 0};
        if (poll(&pfd, 1, timeout) <= 0)
            continue;
        unsigned char bytes[32];
        ssize_t n = read(g_wakePipe[0], bytes, sizeof bytes);
        for (ssize_t i = 0; i < n; ++i) {
            int sig = bytes[i] & ~kAgainBit;
            if ((bytes[i] & kAgainBit) == 0) {
                LumoZepMsgLog(LumoZepMSG_WARNING, "Starting exit procedure - Received signal %d", sig);
            } else if (!armed) {
                LumoZepMsgLog(LumoZepMSG_WARNING, "Received signal %d again - exiting immediately", sig);
                const int seconds = g_stopAtOnceSeconds.load();
                if (seconds <= 0)
                    EndProcessNow();
                armed = true;
                deadline = MonotonicMilliseconds() + seconds * 1000;
            }
        }
    }
    return nullptr;
}

void StartWatcher()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to create the stop signal pipe");
        return;
    }
    // The watcher blocks in poll; the handler's end stays non-blocking.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    g_wakePipe[0] = fds[0];
    int rc = pthread_create(&thread, &attr, StopWatcher, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        g_wakePipe[0] = -1;
        close(fds[0]);
        close(fds[1]);
        LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to start the stop signal thread");
        return;
    }
    __atomic_store_n(&g_wakePipe[1], fds[1], __ATOMIC_SEQ_CST);
}

bool Install(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(sig, &action, nullptr) == 0;
}

} // namespace

extern "C" void SignalHandler(int sig)
{
    const int savedErrno = errno;
    int current = __atomic_load_n(&signal_flag, __ATOMIC_SEQ_CST);
    bool again = false;
    if (current == -1 || current == sig) {
        // Stop at once; a later signal cannot take that back.
        __atomic_store_n(&signal_flag, -1, __ATOMIC_SEQ_CST);
        again = true;
    } else {
        __atomic_store_n(&signal_flag, sig, __ATOMIC_SEQ_CST);
    }

    int wake = __atomic_load_n(&g_wakePipe[1], __ATOMIC_SEQ_CST);
    if (wake >= 0) {
        unsigned char byte = static_cast<unsigned char>((sig & 0x7f) | (again ? kAgainBit : 0));
        ssize_t ignored = write(wake, &byte, 1);
        (void)ignored;
    } else if (again) {
        // No watcher to do it: every log line is flushed as it is written.
        _exit(0);
    }
    errno = savedErrno;
}

extern "C" void setStopAtOnceShutdown(int seconds)
{
    g_stopAtOnceSeconds.store(seconds > 0 ? seconds : 0);
}

extern "C" int installSignalHandlers(void)
{
    std::call_once(g_watcherOnce, StartWatcher);

    if (!Install(SIGQUIT, SignalHandler))
        LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to install SIGQUIT handler");
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to install SIGPIPE handler");
    Install(SIGINT, SignalHandler);
    Install(SIGTERM, SignalHandler);
    return 0;
}
