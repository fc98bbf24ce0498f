// State shared by the bridge link's start/stop code and its sender thread.
#ifndef LUMO_BRIDGE_LINK_STATE_H
#define LUMO_BRIDGE_LINK_STATE_H

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <vector>

#include "ItemSignal.h"

namespace lumo::bridgelink {

// One bridge to send to. The sender walks the list as a ring, so more
// entries would be tried in turn.
struct BridgeLink {
    uint32_t address = 0; // IPv4, network order
    int port = 0;         // 1..65535
    int timeout = 0;      // seconds
};

struct LinkState {
    std::vector<BridgeLink> links;
    std::string queueFile;
    unsigned int queueSize = 0;

    std::atomic<int> linkStopping{0};  // 1 asks the sender to end
    std::atomic<int> senderRunning{0}; // 1 from just before the spawn until the sender ends
    std::atomic<int> started{0};       // connectToBridge succeeded, no disconnect since
    std::atomic<pthread_t> senderThread{0};

    // Drain handshake: the stop raises drainRequest; the sender answers by
    // copying it to drainAnswer after a fetch that began after the request
    // found the queue empty. Only the sender takes items while it runs.
    std::atomic<unsigned> drainRequest{0};
    std::atomic<unsigned> drainAnswer{0};
    // Items the sender has had acknowledged: lets the stop tell a sender that
    // is making progress from one that is stuck.
    std::atomic<unsigned long> itemsSent{0};
    // Raised by every add to the queue, and by a stop or a drain request, so
    // a sender that found the queue empty wakes at once.
    ItemSignal queued;
};

LinkState &State();

// Sleeps `ms` milliseconds in steps of at most 100 ms, returning early once
// the link is asked to stop, or asked whether the queue is empty by a request
// newer than `seenRequest`.
void PauseUnlessStopping(int ms, unsigned seenRequest);

} // namespace lumo::bridgelink

// At the queue's stop: logs the overwritten events whose line was held back.
void tellHeldBackQueueLosses(int queue);

#endif
