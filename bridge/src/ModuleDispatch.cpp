// One dispatch thread per module: takes the module's next queued item,
// rebuilds the tree and offers it through customiseEvent and sendEvent; the
// item is acknowledged for this module once the module has taken it.
#include "Bridge.h"
#include "ModuleRecord.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "LumoBridgeLink.h"
#include "LumoDmr.h"
#include "LumoSAF.h"
#include "LumoZepMsg.h"
#include "Quill.h"
#include "QuillSerial.h"

namespace lumo::bridge {

namespace {

constexpr int kIdleWaitMs = 100;
// The service of the status events the bridge posts.
constexpr char kBridgeService[] = "bridge";
// The most of an error text a status event carries.
constexpr size_t kMaxSummary = 1023;
constexpr int kRetryStepMs = 100;
// Items a failing module is offered again once the bridge is stopping.
constexpr int kReofferAllowance = 3;

struct TreeDestroy {
    void operator()(struct _Quill *tree) const { Quill_destroy(tree); }
};
using Tree = std::unique_ptr<struct _Quill, TreeDestroy>;

// Waits before the module gets its failed item again: the module's back-off,
// but no more than the first step once the bridge is stopping.
void PauseBeforeRetry(ModuleRecord &record)
{
    const Millis wait = record.retry.Next();
    const int level = record.retryLines.Allow(Clock::now()) ? LumoZepMSG_WARNING : LumoZepMSG_DEBUG;
    if (LumoZepMsgEnabled(level))
        LumoZepMsgLog(level, "Module %d on queue %d gets the event again in %ld ms (%u failed offers not logged)",
                      record.Number(), record.queueId, static_cast<long>(wait.count()),
                      level == LumoZepMSG_WARNING ? record.retryLines.SuppressedBefore() : 0u);
    const auto start = Clock::now();
    for (;;) {
        const Millis limit = stopRequested() ? std::min(wait, kFirstRetryPause) : wait;
        const auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start);
        if (elapsed >= limit)
            return;
        LumoCPUProtectWait(static_cast<int>(std::min<long>((limit - elapsed).count(), kRetryStepMs)));
    }
}

// A module whose event failed holds nobody back while it is offered again;
// once one is taken it is waited for again.
void SetFailing(ModuleRecord &record, bool failing)
{
    if (record.failing == failing)
        return;
    record.failing = failing;
    safSetReaderYielding(record.queueId, record.clientId, failing ? 1 : 0);
}

// A status event the bridge posted itself (for a module's error).
bool IsBridgeStatusEvent(struct _Quill *tree)
{
    const char *type = Quill_getQuillType(tree);
    const auto *service = static_cast<const char *>(Quill_getProperty(tree, "service", STRING_TYPE));
    return type != nullptr && std::strcmp(type, "watch") == 0 && service != nullptr &&
           std::strcmp(service, kBridgeService) == 0;
}

// Offers one item to the module: true when the module is done with it (sent,
// refused by customiseEvent, or not rebuildable) and it is to be
// acknowledged, false when it is to be offered again.
bool Offer(ModuleRecord &record, const qData &item)
{
    const quillDATA bytes = {item.len, item.data};
    Tree tree(Quill_quilliseDATA(&bytes));
    record.handlingBridgeStatus = tree && IsBridgeStatusEvent(tree.get());
    if (!tree) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Event dropped - de-serialisation failed. Module %d on queue %d",
                      record.Number(), record.queueId);
        return true;
    }

    const int customised = record.customiseEvent(record.priv, &record.errorStr, tree.get());
    postModuleError(&record);
    if (customised == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Module %d on queue %d failed to customise event", record.Number(),
                      record.queueId);
        return true;
    }

    const int sent = record.sendEvent(record.priv, &record.errorStr);
    postModuleError(&record);
    if (sent == 0) {
        // Logged at Error while the re-offers are logged (PauseBeforeRetry).
        LumoZepMsgLog(record.retryLines.Ready(Clock::now()) ? LumoZepMSG_ERROR : LumoZepMSG_DEBUG,
                      "Module %d on queue %d failed to send event", record.Number(), record.queueId);
        return false;
    }
    record.retry.Reset();
    return true;
}

} // namespace

void postModuleError(ModuleRecord *record)
{
    if (record->errorStr == nullptr)
        return;
    std::unique_ptr<char, decltype(&std::free)> text(record->errorStr, &std::free);
    record->errorStr = nullptr;

    // A new text is news and goes out at once; only repeats are held back,
    // and errors about the bridge's own status events, which would otherwise
    // feed back without end.
    const bool feedback = record->handlingBridgeStatus;
    const auto now = Clock::now();
    if (feedback && !record->feedbackErrors.Ready(now)) {
        record->feedbackErrors.Allow(now); // counted
        LumoZepMsgLog(LumoZepMSG_DEBUG,
                      "Module %d on queue %d error not posted (one per %ld seconds while handling a bridge status "
                      "event): %s",
                      record->Number(), record->queueId, static_cast<long>(kStatusEventPeriod.count()), text.get());
        return;
    }
    // Texts that differ only past what a status event carries are the same event.
    const std::string posted(text.get(), strnlen(text.get(), kMaxSummary));
    if (!record->errorTexts.Allow(posted, now)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Module %d on queue %d error not posted again: %s", record->Number(),
                      record->queueId, text.get());
        return;
    }
    if (feedback)
        record->feedbackErrors.Allow(now);
    if (const unsigned heldBack = record->errorTexts.SuppressedBefore(); heldBack > 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Module %d on queue %d: %u repeats of this error were not posted: %s",
                      record->Number(), record->queueId, heldBack, text.get());
    // The text is the module's, never a format.
    sendWatchEvent(kBridgeService, record->queueId, 5, "%s", text.get());
    notifyNewItem();
}

void moduleThread(ModuleRecord *record)
{
    ModuleRecord &r = *record;
    LumoZepMsgLog(LumoZepMSG_INFO, "Starting module %d on queue %d", r.clientId, r.queueId);
    r.running.store(1);

    const int initialised = r.initModule(r.priv, &r.errorStr);
    // The module's own words say best what it is missing.
    const std::string said = r.errorStr != nullptr ? r.errorStr : "";
    postModuleError(record);
    if (initialised == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Module %s failed to initialise - bridge is stopping", r.name.c_str());
        failStart("the module %s (Module%dSharedLib, settings Module%dPropFile %s) failed to initialise%s%s",
                  r.name.c_str(), r.slot, r.slot, r.priv->propFile != nullptr ? r.priv->propFile : "none",
                  said.empty() ? "" : ": ", said.c_str());
        r.running.store(0);
        requestStop();
        r.initialised.store(-1);
        return;
    }
    r.initialised.store(1);

    int allowance = kReofferAllowance;
    // The generation is read before every take: an item added after a take
    // that found nothing changes it, so the wait cannot sleep through it.
    unsigned long seen = itemGeneration();
    qData *item = safGetItemFromQ(r.queueId, r.clientId);
    for (;;) {
        if (item == nullptr) {
            // Drained: leave only once no receive thread can add any more.
            if (stopRequested() && receiversDone())
                break;
            waitForNewItem(seen, kIdleWaitMs);
            seen = itemGeneration();
            item = safGetItemFromQ(r.queueId, r.clientId);
            continue;
        }
        if (stopRequested() && item->again) {
            if (allowance == 0)
                break;
            --allowance;
        }
        const bool taken = Offer(r, *item);
        r.handlingBridgeStatus = false;
        SetFailing(r, !taken);
        if (!taken)
            PauseBeforeRetry(r);
        seen = itemGeneration();
        // A taken item is acknowledged and the next one fetched in one step;
        // a failed one comes back again.
        item = taken ? safRemoveAndGetNextItem(r.queueId, r.clientId) : safGetItemFromQ(r.queueId, r.clientId);
    }

    const int shut = r.shutdownModule(r.priv, &r.errorStr);
    postModuleError(record);
    if (shut == 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Module %d on queue %d failed to shutdown", r.Number(), r.queueId);
    r.running.store(0);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Module %d terminating", r.Number());
}

} // namespace lumo::bridge
