/*
 * SIGHUP and SIGUSR2 for the message log.
 *
 * The handlers only write one byte into a self-pipe (async-signal-safe); a
 * small log thread reads the pipe and does the work: "HUP received", or the
 * level cycle Warning, Information, Debug, Error, Warning... with "Logging
 * level switched to %d". So a signal never waits for the log lock that the
 * interrupted thread may hold.
 */
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "LumoZepInternal.h"

namespace {

int g_pipe[2] = {-1, -1};
std::once_flag g_installed;
bool g_threadStarted = false;

constexpr char kHangup = 'H';
constexpr char kCycleLevel = 'U';
constexpr char kRunCall = 'R';

// One call for the thread at a time (LumoZepMsgRunOnSignalThread).
struct ThreadCall {
    std::mutex mutex;
    std::condition_variable done;
    int (*fn)(void *) = nullptr;
    void *arg = nullptr;
    bool finished = false;
    int result = 0;
};
// Never destroyed: the log signal thread lives until the process ends.
ThreadCall &g_call = *new ThreadCall;
std::mutex g_callers;

// Runs the waiting call, if one still waits, under the call's mutex.
void RunCall()
{
    std::lock_guard<std::mutex> hold(g_call.mutex);
    if (g_call.fn == nullptr)
        return;
    g_call.result = g_call.fn(g_call.arg);
    g_call.fn = nullptr;
    g_call.finished = true;
    g_call.done.notify_all();
}

void OnLogSignal(int signo)
{
    int saved_errno = errno;
    char byte = signo == SIGHUP ? kHangup : kCycleLevel;
    // A full pipe drops the byte: the thread has plenty queued already.
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

void CycleLevel()
{
    int level = LumoZepMsgGetLevel();
    level = level > LumoZepMSG_DEBUG ? level - 1 : LumoZepMSG_ERROR;
    LumoZepMsgSetLevel(level);
    LumoZepMsgLog(LumoZepMSG_SYSTEM, "Logging level switched to %d", level);
}

void *LogSignalThread(void *)
{
    // This thread only serves the pipe; process signals go to the others.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    for (;;) {
        struct pollfd pfd = {g_pipe[0], POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0)
            continue;
        char bytes[64];
        ssize_t n = read(g_pipe[0], bytes, sizeof bytes);
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == kHangup)
                LumoZepMsgLog(LumoZepMSG_SYSTEM, "HUP received");
            else if (bytes[i] == kRunCall)
                RunCall();
            else
                CycleLevel();
        }
    }
    return nullptr;
}

void Install()
{
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create the log signal pipe");
        return;
    }
    // The thread blocks in poll; the write end stays non-blocking for the handler.
    fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, LogSignalThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to start the log signal thread");
        return;
    }
    g_threadStarted = true;

    struct sigaction action = {};
    action.sa_handler = OnLogSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
}

} // namespace

extern "C" void _LumoZepMsgInstallSignalHandlers(void) { std::call_once(g_installed, Install); }

extern "C" int LumoZepMsgRunOnSignalThread(int (*fn)(void *), void *arg, int seconds)
{
    std::lock_guard<std::mutex> one(g_callers);
    if (!g_threadStarted)
        return 0;
    std::unique_lock<std::mutex> hold(g_call.mutex);
    g_call.fn = fn;
    g_call.arg = arg;
    g_call.finished = false;
    const char byte = kRunCall;
    if (write(g_pipe[1], &byte, 1) != 1) {
        g_call.fn = nullptr;
        return -1;
    }
    // The thread runs the call under the mutex, so a wait that times out
    // either finds it finished or withdraws it before it can start.
    if (!g_call.done.wait_for(hold, std::chrono::seconds(seconds), [] { return g_call.finished; })) {
        g_call.fn = nullptr;
        return -1;
    }
    return g_call.result;
}
