// One loaded output module and its dispatch thread (bridge-internal).
#ifndef LUMO_BRIDGE_MODULE_RECORD_H
#define LUMO_BRIDGE_MODULE_RECORD_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LumoModule.h"
#include "RateLimit.h"

namespace lumo::bridge {

constexpr int kMaxModules = 10;

// Re-offers of a failing module start after this pause and double up to the
// cap, so a module delivers again within some 8 s of its cause being mended.
constexpr Millis kFirstRetryPause{1000};
constexpr Millis kMaxRetryPause{8000};
// A failed offer is logged at once, then at most once per this period with
// the count of those not logged.
constexpr std::chrono::seconds kRetryLinePeriod{60};
// Events overwritten for a module: the first at once, then at most one line
// per this period with the count.
constexpr std::chrono::seconds kLossLinePeriod{10};
// A module that has taken nothing for this long while it owes events no
// longer holds the queue back.
constexpr int kStallLimitMs = 5000;
// A module's error text becomes a status event at once; the same text again
// only after this period. Errors a module reports while it handles the
// bridge's own status events (an error about an error, which would feed back
// for ever) become status events at most once in this period.
constexpr std::chrono::seconds kStatusEventPeriod{300};
// Distinct error texts remembered per module.
constexpr size_t kRememberedErrorTexts = 64;

struct ModuleRecord {
    int slot = 0;          // its Module%dSharedLib setting
    std::string name;      // the library path
    void *handle = nullptr;
    int queueId = -1;
    int clientId = -1;     // the module's reader number in the queue
    std::atomic<int> running{0};
    // 0 until initModule has returned; then 1 when it succeeded, -1 when not.
    std::atomic<int> initialised{0};
    privateInfo *priv = nullptr; // kept for the life of the process
    LumoModuleInitFunc initModule = nullptr;
    LumoModuleCustomiseFunc customiseEvent = nullptr;
    LumoModuleSendFunc sendEvent = nullptr;
    LumoModuleShutdownFunc shutdownModule = nullptr;
    char *errorStr = nullptr; // set by the module, taken over after each call

    // Used by the dispatch thread only.
    Backoff retry{kFirstRetryPause, kMaxRetryPause};
    RepeatLimiter errorTexts{kStatusEventPeriod, kRememberedErrorTexts};
    ComplaintLimiter feedbackErrors{kStatusEventPeriod};
    ComplaintLimiter retryLines{kRetryLinePeriod};
    bool handlingBridgeStatus = false; // the item on offer is a status event of the bridge's own
    bool failing = false;              // its current event is being offered again

    // Used by the main thread only (watchModules).
    ComplaintLimiter lossLines{kLossLinePeriod};
    long long lostReported = 0;
    bool watchedYielding = false;
    std::thread thread;

    // The module's number in log lines (counting from 1).
    int Number() const { return clientId + 1; }
};

// The loaded modules, in load order.
std::vector<std::unique_ptr<ModuleRecord>> &modules();

// The dispatch thread of one module.
void moduleThread(ModuleRecord *record);
// Posts the module's error text (when set) as a status event and frees it.
void postModuleError(ModuleRecord *record);
// Logs the modules that stopped holding the queue back, the events the
// queue overwrote for them, and those that deliver again (main thread).
void watchModules();

} // namespace lumo::bridge

#endif
