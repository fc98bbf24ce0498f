// The result step: service level, failure retests, history, common
// elements, and the queued event or the result lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "ElementList.h"
#include "IcmpEngine.h"
#include "IcmpLog.h"
#include "IcmpMonitor.h"
#include "IcmpResult.h"
#include "LumoBridgeLink.h"
#include "LumoForward.h"
#include "LumoSAF.h"
#include "LumoUtil.h"
#include "LumoZepProp.h"
#include "Quill.h"
#include "QuillSerial.h"
#include "Transaction.h"

namespace {

// Turns a finished poll into output. forwardIcmpResultWith holds the query's lock while it builds
// the element list, classifies it, and then takes one of two paths: transaction mode prints the
// lines, daemon mode adds history and contact elements and queues an event. The history on the
// query (service level, failure count, previous elements) is shared from one poll to the next, so
// a daemon result changes what the following one reports. The settings and monitor names are
// process-wide.
const char *const kContactNames[QUERY_CONTACT_FIELDS] = {
    "profileUsername", "profileIdentifier",   "profileCompany", "profileTelephone",
    "profilePager",    "profileNotification", "profileEmail",   "profileMobile"};

int Add(List *list, const char *name, const char *value) { return list_pairs_add(list, name, value, 1); }

int AddInt(List *list, const char *name, int value)
{
    char text[32];
    snprintf(text, sizeof text, "%d", value);
    return Add(list, name, text);
}

// The 24-character ctime text without its line end.
std::string CtimeText(time_t t)
{
    char text[64] = "";
    if (ctime_r(&t, text) == nullptr)
        return std::string();
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}

// Service-level history, contact, previous elements, monitor names, time.
int AddDaemonElements(icmpQuery *query, List *list, int level)
{
    // Added before service_level_history is handed the address of this counter, so the list
    // carries the value left by the earlier result.
    if (query->serviceLevelCounter != nullptr &&
        Add(list, "lastServiceLevelCounter", query->serviceLevelCounter) != 0)
        return -1;
    char levelText[16];
    snprintf(levelText, sizeof levelText, "%d", level);
    char *last = nullptr, *counter = nullptr;
    service_level_history(&query->lastServiceLevel, &query->serviceLevelCounter, levelText, &last, &counter);
    // Failures are collected rather than returned at once, so that last and counter are freed on
    // every path.
    int failed = 0;
    if (last != nullptr)
        failed |= Add(list, "lastServiceLevel", last);
    if (counter != nullptr)
        failed |= Add(list, "serviceLevelCounter", counter);
    free(last);
    free(counter);
    static const QueryContact kNoContact {};
    const QueryContact &contact = query->contact != nullptr ? *query->contact : kNoContact;
    for (int i = 0; i < QUERY_CONTACT_FIELDS && failed == 0; ++i) {
        // A field may fill its whole array without a terminator, so the length is bounded before
        // the text is used as a C string.
        const std::string value(contact.field[i], strnlen(contact.field[i], QUERY_CONTACT_SIZE));
        failed |= Add(list, kContactNames[i], value.c_str());
    }
    if (failed != 0)
        return -1;
    if (query->previous != nullptr) {
        const int added = addPreviousElements(query->previous, list);
        // The old copy is released and cleared even when adding failed; otherwise the query's
        // destructor would free it a second time.
        list_pairs_free(query->previous);
        query->previous = nullptr;
        if (added != 0)
            return -1;
    } else {
        ICMP_LOG(LumoZepMSG_DEBUG, "no previous elements");
    }
    List kept = nullptr;
    // The copy for the next result is taken here, before the monitor names and times are added, so
    // those are not part of it. A failed copy does not fail this result: the next one just finds
    // no previous elements.
    if (store_previous_elements(list, &kept) != 0) {
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to duplicate elements to store previous copies");
        list_pairs_free(kept);
        kept = nullptr;
    }
    query->previous = kept;

    const IcmpMonitorNames &names = icmpMonitorNames();
    if (names.hasHost)
        failed |= Add(list, "monitorHost", names.host.c_str());
    if (names.hasDns)
        failed |= Add(list, "monitorDNSDomain", names.dns.c_str());
    if (names.hasNis)
        failed |= Add(list, "monitorNISDomain", names.nis.c_str());
    char *domain = nullptr;
    if (LumoZepPropGetValue("Domain", &domain) != LumoZepOK)
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to retrieve value for property %s - %s", "Domain", "read failed");
    else if (domain != nullptr && domain[0] != '\0')
        failed |= Add(list, "monitorDomain", domain);
    free(domain);

    time_t t;
    // The value -1 means the poll never reached that step, as preparePoll sets it. The send time
    // is preferred, then the start time, then the present, so a poll that ended early still gets a
    // time.
    if (query->sentTime != -1)
        t = time_t(query->sentTime);
    else if (query->startTime != -1)
        t = time_t(query->startTime);
    else
        t = time(nullptr);
    const std::string stamp = CtimeText(t);
    // If ctime_r cannot format the time, only the readable stamp is left out; the numeric time
    // below is still added.
    if (!stamp.empty())
        failed |= Add(list, "timeStamp", stamp.c_str());
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%lu", (unsigned long)t);
    failed |= Add(list, "time", seconds);
    return failed != 0 ? -1 : 0;
}

} // namespace

IcmpResultSettings &icmpResultSettings()
{
    static IcmpResultSettings settings;
    return settings;
}

const IcmpMonitorNames &icmpMonitorNames()
{
    static IcmpMonitorNames names;
    static std::once_flag once;
    // The lookup runs once per process, even with several threads calling. If it fails, the has
    // flags stay false and later results carry no such elements.
    std::call_once(once, [] {
        char *host = nullptr, *dns = nullptr, *nis = nullptr;
        if (getHostDomainNames(&host, &dns, &nis) == 0) {
            if (host != nullptr) {
                names.host = host;
                names.hasHost = true;
            }
            if (dns != nullptr) {
                names.dns = dns;
                names.hasDns = true;
            }
            if (nis != nullptr) {
                names.nis = nis;
                names.hasNis = true;
            }
        }
        free(host);
        free(dns);
        free(nis);
    });
    return names;
}

// Decides whether a result is reported or held back while failures are retested. With
// failureRetests 2, the first and second failures report counts 1 and 2 and clear *queue; the
// third reports 3, exceeds the limit, is queued and resets the count to 0, so a fourth starts
// again at 1. With 0 retests each failure is queued.
void checkFailureRetests(icmpQuery *query, int failed, List *list, int *queue)
{
    *queue = 1;
    if (failed) {
        int count = (query->consecutiveFailures == -1 ? 0 : query->consecutiveFailures) + 1;
        AddInt(list, "consecutiveFailures", count);
        if (count > query->failureRetests)
            count = 0;
        else
            *queue = 0;
        query->consecutiveFailures = count;
    } else {
        // A count of 0 or more means the last result was a failure, so the first good one reports
        // "0". The count then becomes -1, and further good results add no such element.
        if (query->consecutiveFailures >= 0)
            Add(list, "consecutiveFailures", "0");
        query->consecutiveFailures = -1;
    }
}

int addPreviousElements(List kept, List *list) { return add_previous_elements(kept, list, "previous"); }

// Takes ownership of the list and frees it whether the event is queued, held back or dropped after
// an error. The caller must not use the list afterwards.
void queueIcmpResult(List list, int queue)
{
    if (queue) {
        QUILLHANDLE event = elements_to_event(list);
        if (event == nullptr) {
            ICMP_LOG(LumoZepMSG_ERROR, "Failed to convert event to Quill - event is dropped");
        } else {
            quillDATA *bytes = Quill_serialiseQuill(event);
            if (bytes == nullptr || bytes->data_size <= 0)
                ICMP_LOG(LumoZepMSG_ERROR, "Failed to serialise event Quill - event is dropped");
            else if (queueEventBytes(getQueueID(), bytes->buffer, bytes->data_size) < 0)
                ICMP_LOG(LumoZepMSG_ERROR, "Failed to add event to message queue - event is dropped");
            Quill_DATAFree(bytes);
            Quill_destroy(event);
        }
    }
    list_pairs_free(list);
}

// Writes the one-shot lines, with the three fixed pairs ahead of the list's own. The pairs only
// borrow their strings, so the list must outlive the call; it stays the caller's to free.
int printTransxResult(List list, const char *totalTime, int level, const char *reason)
{
    char levelText[16];
    snprintf(levelText, sizeof levelText, "%d", level);
    std::vector<list_pairs> pairs;
    pairs.push_back({const_cast<char *>("totalTime"), const_cast<char *>(totalTime)});
    pairs.push_back({const_cast<char *>("serviceLevel"), levelText});
    pairs.push_back({const_cast<char *>("resultString"), const_cast<char *>(reason)});
    int written = 0;
    // The lock covers both the walk and the writing, because the copied pairs still point at the
    // list's strings. Without the lock nothing is written and 0 is returned.
    if (list_pairs_lock() == 0) {
        for (auto *pair = static_cast<list_pairs *>(ListFirst(list)); pair != nullptr;
             pair = static_cast<list_pairs *>(ListNext(pair)))
            pairs.push_back(*pair);
        written = transx_element(pairs.data(), int(pairs.size()));
        list_pairs_unlock();
    }
    fflush(stdout);
    return written;
}

int addDaemonResultElements(icmpQuery *query, List *list, int level, const char *reason, int *queue)
{
    if (AddInt(list, "serviceLevel", level) != 0 || Add(list, "resultString", reason) != 0)
        return -1;
    checkFailureRetests(query, level == DVC_FAILED, list, queue);
    // Runs even when the retest check has cleared *queue, so a held-back failure still updates the
    // service-level history and the previous elements.
    return AddDaemonElements(query, list, level);
}

int forwardIcmpResultWith(icmpQuery *query, const char *message, const IcmpResultSettings &settings)
{
    // Held to the end, so the query's history cannot change between classification and queueing.
    // Each of the four ways out calls finishPoll once, which a new return path must do too.
    std::lock_guard<std::recursive_mutex> hold(query->lock);
    List list = nullptr;
    if (buildIcmpElements(query, message, settings, &list) != 0) {
        finishPoll(query);
        return -1;
    }
    DvcResult result{};
    if (list_pairs_lock() == 0) {
        classifyDvc(query->dvc, list, &result);
        list_pairs_unlock();
    }
    if (settings.transactionMode == 1) {
        const char *total = list_pairs_value(list, "totalTime");
        const std::string totalTime = total != nullptr ? total : TRANSX_NO_TOTAL_TIME;
        // Output is claimed before the first line is written, as the one-shot failure paths also
        // do.
        icmpClaimOneShotOutput();
        printTransxResult(list, totalTime.c_str(), result.status, result.reason);
        list_pairs_free(list);
        finishPoll(query);
        return 0;
    }
    int queue = 1;
    if (addDaemonResultElements(query, &list, result.status, result.reason, &queue) != 0) {
        list_pairs_free(list);
        finishPoll(query);
        return -1;
    }
    queueIcmpResult(list, queue);
    finishPoll(query);
    return 0;
}

int forwardIcmpResult(icmpQuery *query, const char *message)
{
    return forwardIcmpResultWith(query, message, icmpResultSettings());
}
