// The fetch worker thread: takes pages off the input queue, fetches each
// without holding the pool mutex and hands it to the output queue.
#include "HttpPage.h"
#include "PagePoolInternal.h"

#include <cstdlib>

#include "LumoUtil.h"
#include "LumoZepMsg.h"

namespace {

// A worker that cannot take or give back the pool mutex would leave the
// poll's pages in an unknown state: the process ends with a core dump.
[[noreturn]] void Fatal(const char *format, int slot)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, format, slot);
    LumoZepMsgLog(LumoZepMSG_ERROR, "Unrecoverable fatal error occurred in fetchpage thread");
    LumoZepMsgLog(LumoZepMSG_ERROR, "Attempting to dump core");
    abort();
}

int OwnSlot(FetchPageControlBlock *control)
{
    const pthread_t self = currentThreadId();
    for (int slot = 0; slot < control->slotCount; ++slot) {
        if (control->threadIds[slot] != 0 && pthread_equal(control->threadIds[slot], self))
            return slot;
    }
    return -1;
}

} // namespace

namespace lumo::http {

void *FetchPageThread(void *arg)
{
    auto *control = static_cast<FetchPageControlBlock *>(arg);
    if (LumoMutexLock(control->lock) != 0)
        Fatal("FetchPageThread(%d) Control Block Input Lock Failure", 0);
    const int slot = OwnSlot(control);
    if (slot < 0)
        Fatal("FetchPageThread(%d) Couldn't find Thread ID in tid Array!", 0);
    const int worker = slot + 1;

    // A finished page's post of the output-available semaphore waits until
    // the pool mutex is given back, so that the collector it wakes finds the
    // mutex free; a worker that ends posts before its last unlock, after
    // which the pool may be gone.
    bool outputToPost = false;
    const auto postOutput = [&](const char *failure) {
        if (outputToPost && LumoSemaphorePost(control->outputAvailable) != 0)
            Fatal(failure, worker);
        outputToPost = false;
    };
    for (;;) {
        if (control->shutdown) {
            control->threadIds[slot] = 0;
            postOutput("FetchPageThread(%d) Signal Output Available Failed");
            if (LumoSemaphorePost(control->outputAvailable) != 0)
                Fatal("FetchPageThread(%d) Signal Closed Failed", worker);
            // Nothing of the pool is touched after this unlock: the pool may
            // be freed at once.
            if (LumoMutexUnlock(control->lock) != 0)
                Fatal("FetchPageThread(%d) Control Block Input UnLock Failure - Close", worker);
            return nullptr;
        }
        auto *page = static_cast<PageBlock *>(ListFirst(control->input));
        if (page == nullptr) {
            if (LumoMutexUnlock(control->lock) != 0)
                Fatal("FetchPageThread(%d) Control Block Input UnLock Failure - Wait", worker);
            postOutput("FetchPageThread(%d) Signal Output Available Failed");
            LumoSemaphoreWait(control->inputAvailable);
            if (LumoMutexLock(control->lock) != 0)
                Fatal("FetchPageThread(%d) Control Block Input reLock Failure", worker);
            continue;
        }
        ListDelete(control->input, page);
        control->busy[slot] = page;
        if (LumoMutexUnlock(control->lock) != 0)
            Fatal("FetchPageThread(%d) Control Block Input UnLock Failure - Process", worker);
        postOutput("FetchPageThread(%d) Signal Output Available Failed");

        page->workerIndex = worker;
        control->worker(page);

        if (LumoMutexLock(control->lock) != 0)
            Fatal("FetchPageThread(%d) Control Block Output Lock Failure", worker);
        control->busy[slot] = nullptr;
        ListInsertAfter(control->output, page, ListTail(control->output));
        outputToPost = true;
    }
}

} // namespace lumo::http
