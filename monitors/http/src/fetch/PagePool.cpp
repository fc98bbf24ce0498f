// The page pool's records: the handle and its control block, page blocks
// and their metrics, and the shutdown that frees them.
#include "HttpPage.h"
#include "PagePoolInternal.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HttpResponse.h"
#include "LumoSocketWait.h"
#include "LumoStatus.h"
#include "LumoZepMsg.h"

namespace lumo::http {

// Builds, fills and tears down the records that the pool's threads share. InitFetchPage makes a
// handle and its control block without starting a thread; AllocFetchPage then makes pages for that
// handle, and their metrics hang on a list of their own. Construction relies on zeroed memory, so
// one set of free functions serves both half-built and complete records. The URL cache, the queues
// and the shutdown flag belong to the control block and are used under its mutex once workers may
// run. ShutdownFetchPage comes last: it sees the workers out before it frees the handle with
// whatever is still queued.
void PoolOutOfMemory(const char *line)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", line);
    post_status_event("Out of memory.", 4, "VDX");
}

} // namespace lumo::http

namespace {

using lumo::http::PoolOutOfMemory;

// The cache holds every URL queued in the poll, also those past the page
// limit: a page of tens of thousands of links must not make each look-up a
// walk of hundreds of URLs (59 chains did).
constexpr unsigned kCacheBuckets = 4093;

// The cached item is the URL text itself, so key and item compare directly. Zero means equal, and
// letter case counts: "/A" and "/a" are two entries.
int CompareUrlText(const void *key, const void *item, void *)
{
    return strcmp(static_cast<const char *>(key), static_cast<const char *>(item));
}

void FreeCachedUrl(void *item, void *) { HashFree(item); }

void FreePageItem(void *item, void *) { FreeFetchPage(static_cast<PageBlock *>(item)); }

void FreeMetricItem(void *item, void *) { FreeFetchPageMetric(static_cast<PageMetric *>(item)); }

// Frees the control block and everything in it; parts that were never made
// are null.
void FreeControlBlock(FetchPageControlBlock *control)
{
    if (control == nullptr)
        return;
    if (control->outputAvailable != nullptr)
        LumoSemaphoreDestroy(control->outputAvailable);
    if (control->inputAvailable != nullptr)
        LumoSemaphoreDestroy(control->inputAvailable);
    if (control->lock != nullptr)
        LumoMutexDestroy(control->lock);
    // The cache owns its own copies of the URLs, so it can go before the pages whose URLs it
    // lists.
    if (control->cache != nullptr)
        HashDestroy(control->cache, FreeCachedUrl, nullptr);
    if (control->output != nullptr)
        ListDestroy(control->output, FreePageItem, nullptr);
    if (control->input != nullptr)
        ListDestroy(control->input, FreePageItem, nullptr);
    // The array only borrows its page pointers. A page being fetched is on neither queue and would
    // not be freed here, so the workers must have ended first.
    free(control->busy);
    free(control->threadIds);
    free(control);
}

// The handle's regexps and query are not freed here; they stay with whoever supplied them.
void FreeHandle(FetchPageHandle *handle)
{
    if (handle == nullptr)
        return;
    FreeControlBlock(handle->control);
    if (handle->contentLock != nullptr)
        LumoMutexDestroy(handle->contentLock);
    free(handle);
}

FetchPageControlBlock *MakeControlBlock(void (*worker)(PageBlock *), int pageLimit, int slotCount)
{
    // The zero fill lets every failure below call FreeControlBlock, whatever has been made so far.
    auto *control = static_cast<FetchPageControlBlock *>(calloc(1, sizeof(FetchPageControlBlock)));
    if (control == nullptr) {
        PoolOutOfMemory("InitFetchPage() Failed to alloc control block - Out of memory");
        return nullptr;
    }
    control->slotCount = slotCount;
    control->pageLimit = pageLimit;
    control->worker = worker;
    // A zero id marks a slot without a worker. AddFetchPage fills slots as the load requires.
    control->threadIds = static_cast<LumoThread *>(calloc(size_t(slotCount), sizeof(LumoThread)));
    if (control->threadIds == nullptr) {
        PoolOutOfMemory("InitFetchPage() Failed to alloc Thread ID Array - Out of memory");
        FreeControlBlock(control);
        return nullptr;
    }
    control->busy = static_cast<PageBlock **>(calloc(size_t(slotCount), sizeof(PageBlock *)));
    if (control->busy == nullptr) {
        PoolOutOfMemory("InitFetchPage() Failed to alloc Thread Busy Array - Out of memory");
        FreeControlBlock(control);
        return nullptr;
    }
    if ((control->input = ListCreate()) == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "InitFetchPage() Failed to create Input Queue");
        FreeControlBlock(control);
        return nullptr;
    }
    if ((control->output = ListCreate()) == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "InitFetchPage() Failed to create Output Queue");
        FreeControlBlock(control);
        return nullptr;
    }
    control->cache = HashCreate(kCacheBuckets, HashString2, nullptr, CompareUrlText, nullptr);
    if (control->cache == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "InitFetchPage() Failed to create Cache Hash");
        FreeControlBlock(control);
        return nullptr;
    }
    int rc = LumoMutexCreate(&control->lock);
    if (rc != 0) {
        // The create call failed, so whatever it left in the pointer must not reach the destroy
        // call in FreeControlBlock.
        control->lock = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "InitFetchPage() Failed to create Lock Mutex: %d", rc);
        FreeControlBlock(control);
        return nullptr;
    }
    // Both semaphores start at zero, so a wait blocks until something is posted: queued pages for
    // the workers here, finished pages for the collector below.
    rc = LumoSemaphoreCreateN(0, &control->inputAvailable);
    if (rc != 0) {
        control->inputAvailable = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "InitFetchPage() Failed to create Input Available Semaphore: %d", rc);
        FreeControlBlock(control);
        return nullptr;
    }
    rc = LumoSemaphoreCreateN(0, &control->outputAvailable);
    if (rc != 0) {
        control->outputAvailable = nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "InitFetchPage() Failed to create Output Available Semaphore: %d", rc);
        FreeControlBlock(control);
        return nullptr;
    }
    return control;
}

} // namespace

// The worker function runs on pool threads without the pool mutex, possibly for several pages at
// once. A null return means that everything made on the way has been freed again.
extern "C" FetchPageHandle *InitFetchPage(void (*worker)(PageBlock *page), RegexpCollection *regexps,
                                          int pageLimit, int slotCount)
{
    // Zero or a negative count becomes one slot; without a slot no worker could ever be started.
    if (slotCount < 1)
        slotCount = 1;
    auto *handle = static_cast<FetchPageHandle *>(calloc(1, sizeof(FetchPageHandle)));
    if (handle == nullptr) {
        PoolOutOfMemory("InitFetchPage() Failed to alloc control block - Out of memory");
        return nullptr;
    }
    handle->regexps = regexps;
    // An unreadable clock gives 0, which PollDeadlineOf takes as no deadline. Otherwise the bound
    // counts from here: a start at 1000 with a 60-second interval ends at 1060.
    handle->started = lumosocket::monotonicSeconds().value_or(0);
    if (LumoMutexCreate(&handle->contentLock) != 0) {
        handle->contentLock = nullptr;
        PoolOutOfMemory("InitFetchPage() Failed to alloc control block - Out of memory");
        FreeHandle(handle);
        return nullptr;
    }
    handle->control = MakeControlBlock(worker, pageLimit, slotCount);
    if (handle->control == nullptr) {
        FreeHandle(handle);
        return nullptr;
    }
    return handle;
}

extern "C" PageBlock *AllocFetchPage(FetchPageHandle *handle)
{
    // Pages and metrics are list items themselves, so they come from ListAlloc and must go back
    // through ListFree, not free.
    auto *page = static_cast<PageBlock *>(ListAlloc(sizeof(PageBlock)));
    if (page == nullptr) {
        PoolOutOfMemory("AllocFetchPage() Failed to alloc page block - Out of memory");
        return nullptr;
    }
    memset(page, 0, sizeof *page);
    page->metrics = ListCreate();
    if (page->metrics == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AllocFetchPage() Failed to create Metrics Queue");
        ListFree(page, nullptr);
        return nullptr;
    }
    page->handle = handle;
    // The status is -1 until a fetch sets it, the same value FailPageToOutput gives a failed page.
    // For the length, -1 keeps "not known" apart from a real length of 0.
    page->status = -1;
    page->schemeFlag = -1;
    page->contentLength = -1;
    return page;
}

extern "C" void FreeFetchPageMetric(PageMetric *metric)
{
    if (metric == nullptr)
        return;
    free(metric->name);
    free(metric->value);
    ListFree(metric, nullptr);
}

// Name and value are copied, so the caller keeps its own. A null value is stored as the text
// "NULL", and running out of memory loses this metric but leaves the page usable.
extern "C" void FetchPageMetric(PageBlock *page, const char *name, const char *value, int kind)
{
    if (page == nullptr || page->metrics == nullptr || name == nullptr)
        return;
    auto *metric = static_cast<PageMetric *>(ListAlloc(sizeof(PageMetric)));
    if (metric == nullptr) {
        PoolOutOfMemory("FetchPageMetric() Failed to alloc name - Out of memory");
        return;
    }
    // FreeFetchPageMetric frees both texts, so they must be null before the first copy can fail.
    memset(metric, 0, sizeof *metric);
    metric->kind = kind;
    metric->name = strdup(name);
    if (metric->name == nullptr) {
        PoolOutOfMemory("FetchPageMetric() Failed to alloc name - Out of memory");
        FreeFetchPageMetric(metric);
        return;
    }
    metric->value = strdup(value != nullptr ? value : "NULL");
    if (metric->value == nullptr) {
        PoolOutOfMemory("FetchPageMetric() Failed to alloc value - Out of memory");
        FreeFetchPageMetric(metric);
        return;
    }
    ListInsertAfter(page->metrics, metric, ListTail(page->metrics));
}

// The new metric goes to the end of the list rather than into the old place: replacing A in A, B,
// C gives B, C, A. Without a match this is a plain append. Name and value must not point into the
// metric being replaced, as it is freed before they are copied.
extern "C" void ReplaceFetchPageMetric(PageBlock *page, const char *name, const char *value, int kind)
{
    if (page == nullptr || page->metrics == nullptr || name == nullptr)
        return;
    for (auto *metric = static_cast<PageMetric *>(ListFirst(page->metrics)); metric != nullptr;
         metric = static_cast<PageMetric *>(ListNext(metric))) {
        // Kind and name must both match; the same name under another kind stays.
        if (metric->kind == kind && strcmp(metric->name, name) == 0) {
            ListDelete(page->metrics, metric);
            FreeFetchPageMetric(metric);
            // The loop must stop here, since its step would read the metric just freed.
            break;
        }
    }
    FetchPageMetric(page, name, value, kind);
}

// The page must already be off its queue. Its URL stays in the cache, so adding the URL again
// still counts as a repeat unless UncacheFetchPage ran first.
extern "C" void FreeFetchPage(PageBlock *page)
{
    if (page == nullptr)
        return;
    // The hook is optional and takes the whole page, so it runs while all the fields are still
    // intact.
    if (page->ntlm != nullptr && httpPageExtensions.ntlmCleanup != nullptr)
        httpPageExtensions.ntlmCleanup(page);
    if (page->metrics != nullptr)
        ListDestroy(page->metrics, FreeMetricItem, nullptr);
    if (page->form != nullptr)
        freeForm(page->form);
    free(page->url);
    free(page->baseHref);
    free(page->message);
    free(page->connectHost);
    ListFree(page, nullptr);
}

// The page type decides first, and the query's command counts only for types not listed. The
// result is a literal or text held by the query, so the caller must not free it.
extern "C" const char *FetchPageMethod(PageBlock *page)
{
    if (page == nullptr)
        return "GET";
    switch (page->pageType) {
    case PAGE_POST:
        return "POST";
    case PAGE_FORM_DISCOVERY:
    case PAGE_GETALL:
    case PAGE_GET:
        return "GET";
    default:
        break;
    }
    const char *command = page->handle != nullptr && page->handle->query != nullptr
                              ? query_node_get(page->handle->query, HTTP_SLOT_COMMAND)
                              : nullptr;
    if (command == nullptr || command[0] == '\0')
        return "GET";
    // Methods go out in upper case whatever the profile's letter case.
    static const char *const kMethods[] = {"HEAD", "GET", "POST"};
    // "head" matches the first entry and comes back as "HEAD".
    for (const char *method : kMethods) {
        if (strcasecmp(command, method) == 0)
            return method;
    }
    // Any other command passes through as written: "put" stays "put".
    return command;
}

// Lets the page's URL be queued again, which AddFetchPage otherwise refuses for anything but a
// POST. The page itself is unchanged. It must run before the page is freed, since the URL is read
// from it.
extern "C" void UncacheFetchPage(PageBlock *page)
{
    if (page == nullptr || page->handle == nullptr || page->url == nullptr)
        return;
    FetchPageControlBlock *control = page->handle->control;
    if (LumoMutexLock(control->lock) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Control Block Lock Failure");
        return;
    }
    void *cached = HashFind(control->cache, page->url);
    if (cached != nullptr) {
        // Unlinking comes first, as the table must not keep an entry whose text is freed.
        HashDelete(control->cache, cached);
        HashFree(cached);
    }
    if (LumoMutexUnlock(control->lock) != 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Control Block UnLock Failure");
}

// Blocks until every living worker has left, including one in the middle of a fetch, which
// finishes its page first. After a normal return the handle and its queued pages are gone.
extern "C" void ShutdownFetchPage(FetchPageHandle *handle)
{
    if (handle == nullptr)
        return;
    FetchPageControlBlock *control = handle->control;
    if (LumoMutexLock(control->lock) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ShutdownFetchPage() Control Block Lock Failure");
        return;
    }
    // Set under the mutex, because the workers test it while holding the same mutex.
    control->shutdown = 1;
    // Each living worker sees the flag once it wakes, clears its slot and
    // posts once on its way out.
    while (FetchPageCountThreads(control, nullptr, nullptr) > 0) {
        if (LumoMutexUnlock(control->lock) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "ShutdownFetchPage() Control Block UnLock Failure - Wait");
            return;
        }
        // The post wakes one idle worker. The wait may also be satisfied by the post for a
        // finished page, so a round need not end a worker; the loop therefore recounts living
        // threads instead of counting posts. With three idle workers and no leftover posts it
        // takes three rounds.
        LumoSemaphorePost(control->inputAvailable);
        LumoSemaphoreWait(control->outputAvailable);
        // A leaving worker clears its id and posts while holding the mutex, so getting it back
        // here means that worker has made its last unlock.
        if (LumoMutexLock(control->lock) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "ShutdownFetchPage() Control Block reLock Failure");
            return;
        }
    }
    if (LumoMutexUnlock(control->lock) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ShutdownFetchPage() Control Block UnLock Failure");
        return;
    }
    // The mutex is destroyed in here, so it had to be given back first.
    FreeHandle(handle);
}
