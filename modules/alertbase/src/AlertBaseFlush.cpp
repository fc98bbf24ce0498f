/* flushLock, the periodic flush thread and reconnection. */
#include "AlertBaseState.h"
#include "LumoZepMsg.h"

namespace alertbase {

// Holds the module-wide state and coordinates the dispatch thread with the periodic flush thread
// through flushLock. FlushHold takes the lock for a tree's hand-over and FlushHoldAdopted gives it
// back after sending; both release through releaseFlushLock, where the record's flag prevents a
// second unlock. A result of not connected clears the connected flag, and the next ensureConnected
// then connects the session again.
std::atomic<unsigned short> _AQBlock{0};
std::atomic<int> buffering{0};
std::atomic<short> stopping{0};
std::atomic<short> flushThreadRunning{0};
LumoMutex flushLock = nullptr;
std::atomic<int> ignore_event{0};
std::string eventType;

FlushHold::FlushHold(AQBconfig *config) : config_(config)
{
    if (buffering.load() == 1 && flushLock != nullptr && !config_->flushLockHeld) {
        LumoMutexLock(flushLock);
        config_->flushLockHeld = 1;
    }
}

FlushHold::~FlushHold()
{
    if (!kept_)
        releaseFlushLock(config_);
}

FlushHoldAdopted::~FlushHoldAdopted()
{
    releaseFlushLock(config_);
}

void releaseFlushLock(AQBconfig *config)
{
    if (config != nullptr && config->flushLockHeld) {
        config->flushLockHeld = 0;
        LumoMutexUnlock(flushLock);
    }
}

void noteResult(AQBconfig *config, int result)
{
    if (result == ZepERROR_NOT_CONNECTED)
        config->connected.store(0);
}

bool ensureConnected(AQBconfig *config)
{
    if (config->connected.load())
        return true;
    int result = ZepSessionConnect(config->session, "Server");
    if (result != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: Failed to reconnect to Alert base - %s", ZepStrError(result));
        return false;
    }
    config->connected.store(1);
    LumoZepMsgLog(LumoZepMSG_INFO, "AQB MODULE: Reconnected to alert base");
    return true;
}

void *flushEventsThread(void *arg)
{
    auto *config = static_cast<AQBconfig *>(arg);
    if (config == nullptr) {
        LumoZepMsgLog(LumoZepMSG_INFO,
                      "AQB MODULE: flush connection thread cannot start because there is no session information");
        flushThreadRunning.store(0);
        return nullptr;
    }
    flushThreadRunning.store(1);
    int waits = 0;
    while (!stopping.load()) {
        LumoCPUProtectWait(999);
        ++waits;
        // With an interval of 60 a flush comes after 60 * 999 ms, just under a minute. A stop
        // noticed after the wait flushes once more before the loop ends.
        if (waits >= config->flushInterval || stopping.load()) {
            LumoMutexLock(flushLock);
            int result = ZepSessionFlush(config->session);
            if (result != ZepOK) {
                LumoZepMsgLog(LumoZepMSG_ERROR, "AQB MODULE: SessionFlush failed");
                noteResult(config, result);
            }
            LumoMutexUnlock(flushLock);
            waits = 0;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: Flushing alert base connection");
        }
    }
    // Comes after the last use of config, since shutdown polls this flag before it frees the
    // record.
    flushThreadRunning.store(0);
    return nullptr;
}

} // namespace alertbase
