// Status ("watch") events: a tree "watch" with summary, severity and service,
// serialised into a queue so the same outputs see them as the results. (Named
// to sort before the log-only fallback, so the archive resolves
// post_status_event here.)
#include "LumoBridgeLink.h"
#include "LumoStatus.h"

#include <cstdarg>
#include <cstdio>

#include "LumoSAF.h"
#include "LumoZepMsg.h"
#include "Quill.h"
#include "QuillSerial.h"

namespace {

// Builds, serialises and queues one status event. 1 when stored.
int QueueWatchEvent(const char *service, int queue, int severity, const char *summary)
{
    if (queue < 0) {
        // No link (never started, failed or stopped): there is no queue to
        // post into, and a stale number could name somebody else's queue.
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Status event not queued (no monitor queue): %s", summary);
        return 0;
    }
    QUILLHANDLE watch = Quill_create("watch");
    if (watch == nullptr)
        return 0;
    const long severityNumber = severity;
    int stored = 0;
    if (Quill_setProperty(watch, "summary", summary, STRING_TYPE) == QUILL_OK &&
        Quill_setProperty(watch, "severity", &severityNumber, NUMBER_TYPE) == QUILL_OK &&
        Quill_setProperty(watch, "service", service != nullptr ? service : "", STRING_TYPE) ==
            QUILL_OK) {
        quillDATA *bytes = Quill_serialiseQuill(watch);
        if (bytes != nullptr && bytes->data_size > 0)
            stored = queueEventBytes(queue, bytes->buffer, bytes->data_size) >= 0 ? 1 : 0;
        Quill_DATAFree(bytes);
    }
    Quill_destroy(watch);
    return stored;
}

} // namespace

extern "C" int sendWatchEvent(const char *service, int queue, int severity, const char *format, ...)
{
    char summary[WATCH_SUMMARY_MAX + 1];
    summary[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(summary, sizeof(summary), format, args);
        va_end(args);
    }
    return QueueWatchEvent(service, queue, severity, summary);
}

extern "C" int sendInternalAlert(const char *summary, int severity)
{
    // The summary is text made elsewhere (it may hold a path with "%"): never a format.
    sendWatchEvent("VDX", getQueueID(), severity, "%s", summary != nullptr ? summary : "");
    return 1;
}

// The framework's own status events (out of memory, configuration changes)
// go into the monitor's queue. This replaces the log-only fallback.
extern "C" int post_status_event(const char *summary, int severity, const char *service)
{
    const int queue = getQueueID();
    if (queue < 0) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Status event not queued (no bridge link): %s [%d, %s]",
                      summary != nullptr ? summary : "", severity,
                      service != nullptr ? service : "");
        return 0;
    }
    return sendWatchEvent(service != nullptr ? service : "VDX", queue, severity, "%s",
                          summary != nullptr ? summary : "");
}
