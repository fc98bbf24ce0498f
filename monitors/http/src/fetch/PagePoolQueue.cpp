// Queueing pages and collecting finished ones; workers are started on
// demand, one more only when every living worker is busy.
#include "HttpPage.h"
#include "HttpTest.h"
#include "PagePoolInternal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "LumoZepMsg.h"

namespace lumo::http {

void FailPageToOutput(FetchPageControlBlock *control, PageBlock *page, const char *message)
{
    page->status = -1;
    free(page->message);
    page->message = strdup(message);
    ListInsertAfter(control->output, page, ListTail(control->output));
}

} // namespace lumo::http

namespace {

using lumo::http::FailPageToOutput;

// Starts a worker in `slot`. The caller holds the pool mutex, so the new
// thread finds its id in the array when it first takes the mutex. A kept
// thread that takes the work is woken through *wake once the caller has
// given the mutex back (LumoThreadKeptWake), as the mutex is the first thing
// it takes.
bool StartWorker(FetchPageControlBlock *control, int slot, LumoKeptWake *wake)
{
    if (LumoThreadRunKeptLater(lumo::http::FetchPageThread, control, &control->threadIds[slot], wake) == 0)
        return true;
    control->threadIds[slot] = 0;
    LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage(): No more Threads available");
    return false;
}

// Takes a page that was counted as pending back out of `queue` and frees it.
void Withdraw(FetchPageControlBlock *control, List queue, PageBlock *page)
{
    ListDelete(queue, page);
    --control->pending;
    FreeFetchPage(page);
}

bool IsCached(FetchPageControlBlock *control, const char *url)
{
    return HashFind(control->cache, url) != nullptr;
}

// 0 cached, -1 out of memory.
int Cache(FetchPageControlBlock *control, const char *url)
{
    const size_t length = strlen(url) + 1;
    char *copy = static_cast<char *>(HashAlloc(unsigned(length)));
    if (copy == nullptr)
        return -1;
    memcpy(copy, url, length);
    HashInsert(control->cache, copy);
    return 0;
}

} // namespace

extern "C" int FetchPageCountThreads(FetchPageControlBlock *control, int *busy, int *firstFree)
{
    int living = 0;
    int busyCount = 0;
    int free = -1;
    for (int slot = 0; slot < control->slotCount; ++slot) {
        if (control->threadIds[slot] != 0 && !LumoThreadAlive(control->threadIds[slot])) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "FetchPageCountThreads(ctrl=%lx): Thread %d died abnormally, Busy on %lx",
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(control)), slot + 1,
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(control->busy[slot])));
            control->threadIds[slot] = 0;
            if (control->busy[slot] != nullptr) {
                ListInsertAfter(control->output, control->busy[slot], ListTail(control->output));
                control->busy[slot] = nullptr;
            }
        }
        if (control->threadIds[slot] != 0)
            ++living;
        else if (free < 0)
            free = slot;
        if (control->busy[slot] != nullptr)
            ++busyCount;
    }
    if (busy != nullptr)
        *busy = busyCount;
    if (firstFree != nullptr)
        *firstFree = free;
    return living;
}

extern "C" void AddFetchPage(PageBlock *page, int head)
{
    if (page == nullptr)
        return;
    if (page->handle == nullptr || page->handle->control == nullptr || page->url == nullptr) {
        FreeFetchPage(page);
        return;
    }
    FetchPageControlBlock *control = page->handle->control;
    if (LumoMutexLock(control->lock) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Control Block Lock Failure");
        FreeFetchPage(page);
        return;
    }

    bool failed = false;
    if (!IsCached(control, page->url)) {
        if (Cache(control, page->url) != 0) {
            lumo::http::PoolOutOfMemory("Unable to add URL to cache - Out of memory");
            failed = true; // reported below rather than lost
        }
    } else if (page->pageType != PAGE_POST) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Already downloaded %s", page->url);
        FreeFetchPage(page);
        if (LumoMutexUnlock(control->lock) != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Control Block UnLock Failure");
        return;
    }

    page->pageNumber = ++control->pageCounter;
    const bool overLimit = page->pageNumber > control->pageLimit;
    if (overLimit)
        FailPageToOutput(control, page, "Too many page elements in page. Use GET request.");
    else if (failed)
        FailPageToOutput(control, page, "Out of memory");
    else if (head)
        ListInsertAfter(control->input, page, ListHead(control->input));
    else
        ListInsertAfter(control->input, page, ListTail(control->input));
    ++control->pending;

    int busy = 0;
    int firstFree = -1;
    LumoKeptWake wake = nullptr;
    const int living = FetchPageCountThreads(control, &busy, &firstFree);
    if (overLimit || failed) {
        if (LumoSemaphorePost(control->outputAvailable) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Signal Input/Output Available Failed");
            Withdraw(control, control->output, page);
        }
    } else {
        if (firstFree >= 0 && living <= busy)
            StartWorker(control, firstFree, &wake);
        // Without any worker the page stays queued: the collector reports it
        // as failed instead of waiting for it (GetFetchPageResult).
        if (LumoSemaphorePost(control->inputAvailable) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Signal Input/Output Available Failed");
            Withdraw(control, control->input, page);
        }
    }
    if (LumoMutexUnlock(control->lock) != 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Control Block UnLock Failure");
    LumoThreadKeptWake(wake);
}

extern "C" PageBlock *GetFetchPageResult(FetchPageHandle *handle)
{
    if (handle == nullptr || handle->control == nullptr)
        return nullptr;
    FetchPageControlBlock *control = handle->control;
    if (LumoMutexLock(control->lock) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "GetFetchPageResult() Control Block Lock Failure");
        return nullptr;
    }
    PageBlock *page = nullptr;
    while (control->pending > 0) {
        page = static_cast<PageBlock *>(ListFirst(control->output));
        if (page != nullptr) {
            ListDelete(control->output, page);
            --control->pending;
            break;
        }
        int firstFree = -1;
        if (FetchPageCountThreads(control, nullptr, &firstFree) == 0) {
            // Nobody would ever fetch what is still queued: try once more to
            // start a worker, else report the queued pages as failed.
            LumoKeptWake wake = nullptr;
            const bool started = firstFree >= 0 && StartWorker(control, firstFree, &wake);
            LumoThreadKeptWake(wake); // rare: woken at once, still under the mutex
            if (started) {
                LumoSemaphorePost(control->inputAvailable);
            } else {
                page = static_cast<PageBlock *>(ListFirst(control->input));
                if (page == nullptr) {
                    control->pending = 0; // counted pages that no queue holds
                    break;
                }
                ListDelete(control->input, page);
                --control->pending;
                page->status = -1;
                free(page->message);
                page->message = strdup(HTTP_NOT_FETCHED_MESSAGE);
                break;
            }
        }
        if (LumoMutexUnlock(control->lock) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "GetFetchPageResult() Control Block UnLock Failure - Wait");
            return nullptr;
        }
        LumoSemaphoreWait(control->outputAvailable);
        if (LumoMutexLock(control->lock) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "GetFetchPageResult() Control Block reLock Failure");
            return nullptr;
        }
    }
    if (LumoMutexUnlock(control->lock) != 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "AddFetchPage() Control Block UnLock Failure");
    return page;
}
