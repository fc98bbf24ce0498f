// Process-wide state of the bridge that several threads read.
#include "Bridge.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "ItemSignal.h"
#include "LumoZepMsg.h"

namespace lumo::bridge {

namespace {

std::atomic<int> g_queue{-1};
std::atomic<bool> g_receiversDone{false};

std::mutex g_failureMutex;
std::string g_failure; // guarded by g_failureMutex
std::atomic<bool> g_failed{false};

// Receive threads bump the generation on every item; they take the mutex and
// signal only while some dispatch thread is waiting, so a busy bridge adds
// no lock hand-off between receiving and dispatching.
ItemSignal g_itemAdded;

} // namespace

Settings &settings()
{
    static Settings values;
    return values;
}

int bridgeQueue() { return g_queue.load(); }
void setBridgeQueue(int queue) { g_queue.store(queue); }

void failStart(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (!g_failed.load()) {
        g_failure = text;
        g_failed.store(true);
    }
}

bool startFailed() { return g_failed.load(); }

int reportFailedStart()
{
    std::string why;
    {
        std::lock_guard<std::mutex> lock(g_failureMutex);
        why = g_failed.load() ? g_failure : "see the errors above";
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "Bridge start failed - %s", why.c_str());
    // A service manager reads standard error, not the message log file.
    if (LumoZepMsgGetStream() != stderr) {
        std::fprintf(stderr, "pqa_m_bridge: Bridge start failed - %s\n", why.c_str());
        std::fflush(stderr);
    }
    return -1;
}

void requestStop()
{
    // An exit signal that came first keeps its number.
    int expected = 0;
    __atomic_compare_exchange_n(&signal_flag, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    notifyNewItem();
}

bool stopRequested() { return monitorStopFlag() != 0; }

void setReceiversDone()
{
    g_receiversDone.store(true);
    notifyNewItem();
}

bool receiversDone() { return g_receiversDone.load(); }

void notifyNewItem() { g_itemAdded.Notify(); }

unsigned long itemGeneration() { return g_itemAdded.Generation(); }

void waitForNewItem(unsigned long seen, int ms) { g_itemAdded.WaitForChange(seen, ms); }

} // namespace lumo::bridge
