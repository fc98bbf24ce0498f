/*
 * State of the event-server module: one instance per process, driven by the
 * bridge's dispatch thread and, with buffering on, a flush thread.
 */
#ifndef ALERTBASE_STATE_H
#define ALERTBASE_STATE_H

#include <atomic>
#include <string>

#include "LumoDmr.h"
#include "Quill.h"
#include "ZepProbe.h"

namespace alertbase {

/* The instance record, stored as the module's private data. */
struct AQBconfig {
    int sessionCreated = 0; /* 1 once the session exists */
    int monitorwatch = 0;   /* 1 when the current tree was a watch, already handed over */
    ZepSession session = nullptr;
    /* 1 while the session is believed connected; a send or flush that finds
     * no connection clears it and the next tree connects again first. */
    std::atomic<int> connected{0};
    /* The current tree could not be handed to the event server: sendEvent
     * reports failure so the bridge keeps it queued. */
    int sendFailed = 0;
    /* The dispatch thread holds flushLock (from customiseEvent to sendEvent). */
    int flushLockHeld = 0;
    /* Waits of 999 ms between periodic flushes. */
    int flushInterval = 60;
    /* The flush thread was started and has to be waited for. */
    int flushThreadStarted = 0;
    LumoThread flushThread{};
};

/* Module-wide values. */
extern std::atomic<unsigned short> _AQBlock;   /* 1 while an instance is initialised */
extern std::atomic<int> buffering;             /* 1: buffered session with a flush thread */
extern std::atomic<short> stopping;            /* 1 ends the flush thread */
extern std::atomic<short> flushThreadRunning;  /* 1 while the flush thread may use the record */
extern LumoMutex flushLock;                    /* serialises a flush against one tree's hand-over */
extern std::atomic<int> ignore_event;          /* customiseEvent got no tree */
extern std::string eventType;                  /* root type of the current tree (dispatch thread) */

/* Holds flushLock, when buffering is on, until released or destroyed; keep()
 * leaves it held for sendEvent. Every early return thereby releases it. */
class FlushHold {
public:
    explicit FlushHold(AQBconfig *config);
    ~FlushHold();
    void keep() { kept_ = true; }
    FlushHold(const FlushHold &) = delete;
    FlushHold &operator=(const FlushHold &) = delete;

private:
    AQBconfig *config_;
    bool kept_ = false;
};
/* Takes over a hold that customiseEvent kept; released when destroyed. */
class FlushHoldAdopted {
public:
    explicit FlushHoldAdopted(AQBconfig *config) : config_(config) {}
    ~FlushHoldAdopted();
    FlushHoldAdopted(const FlushHoldAdopted &) = delete;
    FlushHoldAdopted &operator=(const FlushHoldAdopted &) = delete;

private:
    AQBconfig *config_;
};
/* Releases a hold left over from a tree that never reached sendEvent. */
void releaseFlushLock(AQBconfig *config);

/* Tree walk method: one alert element per text property not beginning with "_". */
int _AQBQuill_walk(QUILLHANDLE node, int visit, void *output);
/* Copies "data@time" into the alert's first and last occurrence; 1 or 0. */
int setOccurrenceTimes(AQBconfig *config, QUILLHANDLE tree);
/* The watch severity: the number property, else its decimal text, else 0. */
int watchSeverity(QUILLHANDLE tree);

/* Flush thread body; its argument is the instance record. */
void *flushEventsThread(void *arg);
/* Connects the session again when a send found it without a connection. */
bool ensureConnected(AQBconfig *config);
/* Notes a lost connection from a probe library result. */
void noteResult(AQBconfig *config, int result);

/* The start-up banner for monitorName, from the product catalogue. */
std::string buildBanner(const char *monitorName);

/* Frees the record. */
void _AQBfree(AQBconfig *config);

} // namespace alertbase

#endif
