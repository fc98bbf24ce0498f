// Starting and stopping the bridge link: the monitor's queue, its one
// reader (the sender) and the sender thread.
#include "LumoBridgeLink.h"
#include "BridgeLinkState.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LumoComms.h"
#include "LumoDmr.h"
#include "LumoMonitor.h"
#include "LumoSAF.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

extern "C" {
int qID = -1;
int cID = -1;
}

namespace lumo::bridgelink {

LinkState &State()
{
    static LinkState state;
    return state;
}

void PauseUnlessStopping(int ms, unsigned seenRequest)
{
    auto &state = State();
    while (ms > 0 && state.linkStopping.load() == 0 && state.drainRequest.load() == seenRequest) {
        const int step = ms < 100 ? ms : 100;
        LumoCPUProtectWait(step);
        ms -= step;
    }
}

} // namespace lumo::bridgelink

namespace {

using lumo::bridgelink::BridgeLink;
using lumo::bridgelink::State;

constexpr int kPauseMs = 100;
constexpr int kDrainStallPauses = 10;
// After a stop at once (the same stop signal twice) the drain and the
// sender's end each get at most this many pauses.
constexpr int kAtOncePauses = 20;

bool StoppingAtOnce() { return monitorStopFlag() == -1; }

void SetQueueIds(int queue, int client)
{
    __atomic_store_n(&cID, client, __ATOMIC_RELEASE);
    __atomic_store_n(&qID, queue, __ATOMIC_RELEASE);
}

int ReadInt(const char *name, int fallback)
{
    int value = fallback;
    if (LumoZepPropGetValue(name, &value) != LumoZepOK)
        return fallback;
    return value;
}

// The start failed: nothing may be left half open.
int StartFailed()
{
    State().linkStopping.store(1);
    return 0;
}

// Waits (bounded) for the sender to empty the queue. Progress costs no
// pause; a sender that stalls gets kDrainStallPauses pauses of 100 ms.
void WaitForDrain()
{
    auto &state = State();
    const unsigned request = state.drainRequest.fetch_add(1) + 1;
    state.queued.Notify();
    unsigned long sentBefore = state.itemsSent.load();
    int stalls = 0;
    int pauses = 0;
    while (stalls < kDrainStallPauses && state.senderRunning.load() != 0) {
        if (state.drainAnswer.load() == request)
            return;
        if (StoppingAtOnce() && ++pauses > kAtOncePauses)
            return;
        LumoCPUProtectWait(kPauseMs);
        const unsigned long sentNow = state.itemsSent.load();
        if (sentNow == sentBefore)
            ++stalls;
        sentBefore = sentNow;
    }
}

} // namespace

extern "C" int getQueueID(void) { return __atomic_load_n(&qID, __ATOMIC_ACQUIRE); }
extern "C" int getClientID(void) { return __atomic_load_n(&cID, __ATOMIC_ACQUIRE); }
extern "C" pthread_t getCommsThreadID(void) { return State().senderThread.load(); }
extern "C" int bridgeLinkIsStarted(void) { return State().started.load(); }

extern "C" int bridgeLinkStart(void)
{
    auto &state = State();
    state.linkStopping.store(0);
    state.links.clear();

    BridgeLink link;
    link.address = commsGetMyIPAddr();
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &link.address, text, sizeof(text));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Using %s as my IP address", text);

    // Only the low 16 bits would reach the socket: a port outside the range
    // would silently name another port.
    const int port = ReadInt("BridgePort", BRIDGE_LINK_DEFAULT_PORT);
    if (port < 1 || port > 65535) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid BridgePort %d - must be between 1 and 65535", port);
        return StartFailed();
    }
    link.port = port;
    link.timeout = ReadInt("BridgeTimeout", BRIDGE_LINK_DEFAULT_TIMEOUT);
    state.links.push_back(link);

    // Below its own minimum the queue refuses to start at all, so a small
    // size is raised to that minimum.
    const int requested = ReadInt("QSize", BRIDGE_LINK_DEFAULT_QSIZE);
    unsigned int size = requested > 0 ? static_cast<unsigned int>(requested) : 0u;
    if (size < BRIDGE_LINK_MIN_QSIZE) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Using %u for queue size. Value %u too small",
                      BRIDGE_LINK_MIN_QSIZE, size);
        size = BRIDGE_LINK_MIN_QSIZE;
    }
    state.queueSize = size;

    char *file = nullptr;
    if (LumoZepPropGetValue("QFile", &file) != LumoZepOK || file == nullptr) {
        free(file);
        LumoZepMsgLog(LumoZepMSG_INFO, "Couldnt start monitor queue %s", "");
        return StartFailed();
    }
    state.queueFile = file;
    free(file);
    const int recover = ReadInt("NoRecover", 0) == 1 ? 0 : 1;

    char before[512];
    LumoZepMsgLastError(before, sizeof before);
    const int queue = safStartQ(state.queueFile.c_str(), size, recover);
    if (queue == -1) {
        // The reason the monitor stops: at Error, with the queue's own
        // complaint (the file and the system's reason), so that it is the
        // line a failed start repeats on standard error.
        char why[512];
        if (LumoZepMsgLastError(why, sizeof why) == 0 || strcmp(why, before) == 0)
            snprintf(why, sizeof why, "%s", "see the lines above");
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldnt start monitor queue %s - the monitor cannot open its queue: %s",
                      state.queueFile.c_str(), why);
        return StartFailed();
    }
    const int client = safRegisterClient(queue);
    if (client == -1) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Couldnt register with monitor queue %s",
                      state.queueFile.c_str());
        safStopQ(queue);
        return StartFailed();
    }
    SetQueueIds(queue, client);

    // Marked running before the spawn: a stop that follows at once must wait
    // for the sender instead of closing the queue under it.
    state.senderRunning.store(1);
    LumoThread thread = 0;
    const int rc = LumoThreadSpawn(monitorCommsThread, nullptr, &thread);
    if (rc != 0) {
        state.senderRunning.store(0);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to start the bridge connection thread - error %d", rc);
        SetQueueIds(-1, -1);
        safStopQ(queue);
        return StartFailed();
    }
    state.senderThread.store(thread);
    return 1;
}

extern "C" void bridgeLinkStop(void)
{
    auto &state = State();
    const int queue = getQueueID();
    const int client = getClientID();

    WaitForDrain();

    state.linkStopping.store(1);
    state.queued.Notify();
    int pauses = 0;
    while (state.senderRunning.load() != 0) {
        if (StoppingAtOnce() && pauses >= kAtOncePauses) {
            // The sender still owns the queue: it stays as it is on disk and
            // its unsent items are recovered at the next start.
            LumoZepMsgLog(LumoZepMSG_WARNING, "Bridge connection thread did not stop - queue left for recovery");
            return;
        }
        LumoCPUProtectWait(kPauseMs);
        if (++pauses % 10 == 0)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Waiting for bridge connection thread to stop");
    }
    state.senderThread.store(0);
    if (queue < 0)
        return;

    // The sender has ended: the queue's only reader may now be asked
    // whether anything is left unsent (an item handed out but not
    // acknowledged is handed out again here).
    SetQueueIds(-1, -1);
    tellHeldBackQueueLosses(queue);
    const bool empty = safGetItemFromQ(queue, client) == nullptr;
    if (empty) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Queue is empty - removing it");
        safStopQ(queue);
        safRemoveQ(queue);
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Queue is not empty - preserving it");
        safStopQ(queue);
    }
}

extern "C" int connectToBridge(void)
{
    commsInitSockets();
    LumoZepMsgLog(LumoZepMSG_INFO, "Connecting ...");
    if (bridgeLinkStart() != 1)
        return 14;
    State().started.store(1);
    return 0;
}

extern "C" int disconnectFromBridge(void)
{
    if (State().started.load() != 0) {
        bridgeLinkStop();
        State().started.store(0);
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Queue system was not initiliased - no cleanup needed");
    }
    return 0;
}
