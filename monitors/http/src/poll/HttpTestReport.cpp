// The elements of a poll's finished pages, in URL order, and the summary
// that follows them.
#include "HttpTest.h"
#include "HttpTestInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Dvc.h"
#include "ElementList.h"
#include "LumoMonitor.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"

namespace lumo::http {

namespace {

// Turns the finished pages of one poll into named elements in poll.elements, then adds totals
// worked out from them. ReportPages has to run before AddSummary: it empties poll.results and
// leaves the counts, the byte total, the per-worker times and the "|" separated lists in
// PollState, where the summary picks them up. Each reported page has its metrics posted first,
// then becomes either the main "message" or a set of numbered elements, and is freed. The summary
// also reads elements back by name, so moving a step can change what later steps find.
constexpr size_t kEscapedUrlSize = 4096;

// Pads to at least three digits: "url" and 7 give "url007", while 1000 gives "url1000". AddSummary
// rebuilds names this way to look them up, so both sides must use the same format.
std::string Numbered(const char *prefix, int n)
{
    char name[64];
    snprintf(name, sizeof name, "%s%.3d", prefix, n);
    return name;
}

std::string Seconds(long double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.5Lf", value);
    return text;
}

// The final 1 asks for an element of the same name to be replaced, which is how a later "message"
// takes over from an earlier one.
void Add(PollState &poll, const char *name, const std::string &value)
{
    list_pairs_add(&poll.elements, name, value.c_str(), 1);
}

constexpr char kLinkedPrefix[] = "url"; // url%.3d, urlResult%.3d, urlDownloadTime%.3d

bool LinkedName(const char *name)
{
    return name != nullptr && strncmp(name, kLinkedPrefix, sizeof kLinkedPrefix - 1) == 0;
}

// Whether an element with a linked page's name may already be in the list
// (a regular expression or a metric so named): only then must adding one
// look for it. Otherwise the numbered names are new, each page's are
// appended, and a poll of many links is not a scan of the list per page.
bool AnyLinkedName(List elements)
{
    // Without the lock the list cannot be walked, so the answer is the cautious one: true only
    // costs a search on each add, whereas a wrong false could leave two elements with one name.
    if (list_pairs_lock() != 0)
        return true;
    bool found = false;
    for (auto *item = static_cast<list_pairs *>(ListFirst(elements)); item != nullptr && !found;
         item = static_cast<list_pairs *>(ListNext(item)))
        found = LinkedName(item->name);
    list_pairs_unlock();
    return found;
}

// Empties the page's metric list into the elements, freeing each metric. The Server and
// Last-Modified kinds share a flag across the whole poll, so only the first page to offer one gets
// it posted. The other kinds pass no flag and replace earlier values. linkedNamesTaken is only
// ever raised here, never cleared.
void PostMetrics(PollState &poll, PageBlock *page, bool &linkedNamesTaken)
{
    while (auto *metric = static_cast<PageMetric *>(ListFirst(page->metrics))) {
        ListDelete(page->metrics, metric);
        if (LinkedName(metric->name))
            linkedNamesTaken = true;
        int *posted = metric->kind == PAGE_METRIC_SERVER          ? &poll.serverPosted
                      : metric->kind == PAGE_METRIC_LAST_MODIFIED ? &poll.lastModifiedPosted
                                                                  : nullptr;
        postMetric(page, &poll.elements, metric, posted);
        FreeFetchPageMetric(metric);
    }
}

// Adds the three numbered elements of one linked page and extends the lists for the data log. The
// page's metrics must already be posted, since one of them may have turned linkedNamesTaken on.
void ReportLinkedPage(PollState &poll, PageBlock *page, bool good, bool linkedNamesTaken)
{
    const int replace = linkedNamesTaken ? 1 : 0;
    const auto Add = [&poll, replace](const char *name, const std::string &value) {
        list_pairs_add(&poll.elements, name, value.c_str(), replace);
    };
    const int n = ++poll.urlCount;
    // The bracket opened here is closed in AddSummary. Separators go into all three lists
    // together, so entry n of each belongs to the same page.
    if (n == 1) {
        poll.urlList += "urlDownloadTimes[";
    } else {
        poll.urlList += "|";
        poll.timeList += "|";
        poll.unitList += "|";
    }
    const char *url = page->url != nullptr ? page->url : "";
    Add(Numbered("url", n).c_str(), url);
    // Only the joined list takes the escaped URL; the numbered element keeps it as it is.
    char escaped[kEscapedUrlSize];
    xmlEscape(url, escaped, sizeof escaped);
    poll.urlList += escaped;
    Add(Numbered("urlResult", n).c_str(), page->message != nullptr ? page->message : "");
    // Good from the page's own status, whatever its message says.
    if (good)
        poll.good += 1.0;
    const std::string seconds = Seconds(page->downloadTime);
    Add(Numbered("urlDownloadTime", n).c_str(), seconds);
    // A bad page still gets a unit, so the lists stay the same length: one good and one bad page
    // give "0.12000|failed" and "seconds|seconds".
    poll.timeList += good ? seconds : "failed";
    poll.unitList += "seconds";
}

} // namespace

void ReportPages(PollState &poll)
{
    bool dropRest = false;
    bool linkedNamesTaken = AnyLinkedName(poll.elements);
    while (auto *page = static_cast<PageBlock *>(ListFirst(poll.results))) {
        // The page is unlinked before anything else, so the loop ends when the list is empty and
        // no freed page is still reachable from it.
        ListDelete(poll.results, page);
        if (dropRest) {
            FreeFetchPage(page);
            continue;
        }
        const bool good = httpGoodStatus(page->status) != 0;
        if (page->message == nullptr)
            setPageMessage(page, good ? "OK" : "Bad Status from Server");
        if (!good)
            poll.anyBad = true;
        PostMetrics(poll, page, linkedNamesTaken);
        // workerIndex counts from 1; a value outside the vector adds no time. The sum is per
        // worker because pages fetched by one worker follow each other.
        if (page->workerIndex > 0 && size_t(page->workerIndex) <= poll.threadTimes.size())
            poll.threadTimes[size_t(page->workerIndex) - 1] += page->downloadTime;
        // A negative count would wrap to a huge number in the unsigned total, so only positive
        // ones are added.
        if (page->byteCount > 0)
            poll.totalBytes += static_cast<unsigned long>(page->byteCount);

        if (page->mainPage) {
            Add(poll, "message", page->message != nullptr ? page->message : "");
            poll.mainGood = good;
            // Pages after a bad main page in URL order are not reported.
            dropRest = !good;
        } else {
            ReportLinkedPage(poll, page, good, linkedNamesTaken);
        }
        FreeFetchPage(page);
    }
    if (!poll.mainSeen) {
        // The main page never came back from the pool: the poll failed.
        poll.anyBad = true;
        Add(poll, "message", HTTP_NOT_FETCHED_MESSAGE);
    }
}

void AddSummary(PollState &poll)
{
    if (poll.formPending) {
        LumoZepMsgLog(LumoZepMSG_INFO, "%s: Form not found", poll.host.c_str());
        Add(poll, "message", "Form not found");
    }
    // Must stay ahead of the "_urls_" element below, which sends the list as it stands.
    if (poll.urlCount > 0)
        poll.urlList += "]";
    if (poll.datalog && !poll.timeList.empty())
        Add(poll, "_urlDownloadTimes_", poll.timeList);
    if (poll.urlCount > 0) {
        Add(poll, "pageCount", std::to_string(poll.urlCount));
        // This is the message text of the last linked page reported, not its numeric status.
        const char *last = list_pairs_value(poll.elements, Numbered("urlResult", poll.urlCount).c_str());
        if (last != nullptr)
            Add(poll, "lastStatus", last);
    }
    // The main page counts as good from its own numeric status, not from a
    // "status" element that a proxy's CONNECT answer may have left.
    if (poll.mainGood)
        poll.good += 1.0;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "successful downloads %f, url count %d", poll.good, poll.urlCount + 1);
    char percentage[64];
    // The + 1 is the main page, which also keeps the divisor above zero. With three linked pages,
    // two of them good, and a good main page this is 3 / 4, or "75.00".
    snprintf(percentage, sizeof percentage, "%.2f", poll.good / (poll.urlCount + 1) * 100.0);
    Add(poll, "percentageDownloadedGood", percentage);
    if (poll.datalog) {
        if (!poll.unitList.empty())
            Add(poll, "_urlUnits_", poll.unitList);
        if (!poll.urlList.empty())
            Add(poll, "_urls_", poll.urlList);
    }

    // The busiest worker sets the download time, not the sum over workers: with 0.4 + 0.6 seconds
    // on one and 0.7 on another it is 1.0.
    const long double downloadTime =
        poll.threadTimes.empty() ? 0.0L : *std::max_element(poll.threadTimes.begin(), poll.threadTimes.end());
    const List list = poll.elements;
    if (list_pairs_value(list, "lookupTime") != nullptr && list_pairs_value(list, "connectTime") != nullptr &&
        list_pairs_value(list, "responseTime") != nullptr)
        Add(poll, "downloadTime", Seconds(downloadTime));

    if (poll.start >= 0) {
        const long double end = currentTimeSeconds();
        if (end < 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Unable to obtain total time taken for page", poll.host.c_str());
        } else if (list_pairs_value(poll.elements, "downloadTime") != nullptr) {
            // Either the wall clock since poll.start or the sum of the phase elements. A missing
            // phase, such as the handshake of a plain connection, adds nothing: 0.01, 0.02, 0.10
            // and 0.50 give "0.63000".
            long double total = 0;
            if (poll.processExecutionTime) {
                total = end - poll.start;
            } else {
                for (const char *name : {"lookupTime", "connectTime", "responseTime", "downloadTime",
                                         "sslHandshakeTime"}) {
                    const char *value = list_pairs_value(poll.elements, name);
                    if (value != nullptr)
                        total += strtold(value, nullptr);
                }
            }
            Add(poll, "totalTime", Seconds(total));
        }
    }

    Add(poll, "bytesTransferred", std::to_string(poll.totalBytes));
    if (poll.totalBytes != 0 && downloadTime > 0)
        Add(poll, "bytesPerSec",
            std::to_string(static_cast<unsigned long>(static_cast<long double>(poll.totalBytes) / downloadTime)));

    if (transactionMode != 1 && !poll.anyBad) {
        // Copied before the slot is overwritten below. A poll with a bad page skips this block and
        // leaves the slot alone, so the next good poll compares with the last good one.
        const std::string previous =
            query_node_get(poll.node, QUERY_SLOT_PAGE_CHECKSUM) != nullptr
                ? query_node_get(poll.node, QUERY_SLOT_PAGE_CHECKSUM)
                : "";
        char checksum[16];
        snprintf(checksum, sizeof checksum, "%u", __atomic_load_n(&poll.pool->checksum, __ATOMIC_SEQ_CST));
        query_node_set(poll.node, QUERY_SLOT_PAGE_CHECKSUM, checksum);
        Add(poll, "checksum", checksum);
        if (!previous.empty())
            Add(poll, "previousChecksum", previous);
    }
    if (poll.node->regexps != nullptr)
        regexpCollectionResults(poll.node->regexps, &poll.elements, 1, list_pairs_add_element);
}

} // namespace lumo::http
