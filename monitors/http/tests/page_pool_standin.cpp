// Stand-in for the page pool's record calls, for the request and response
// tests: blocks and metrics as the pool makes them, and AddFetchPage
// recording the pages it is given instead of fetching them. Bound weakly, so
// the pool's own calls win wherever they are linked in.
#include "HttpPage.h"
#include "HttpResponse.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Returns a reference to one vector built on the first call, so a test reads the very list that
// AddFetchPage appends to, in call order.
std::vector<PageBlock *> &standinQueuedPages()
{
    static std::vector<PageBlock *> pages;
    return pages;
}

// Frees the pages as well as emptying the list, so a test must not free a queued page itself,
// queue one twice, or use one afterwards.
void standinClearQueuedPages()
{
    for (PageBlock *page : standinQueuedPages())
        FreeFetchPage(page);
    standinQueuedPages().clear();
}

extern "C" {

// The start-up's transaction-mode switch, which these programs have no
// start-up to provide.
int transactionMode = 0;

// The handle is stored, not copied, and must outlive any FetchPageMethod call that reads its
// query.
__attribute__((weak)) PageBlock *AllocFetchPage(FetchPageHandle *handle)
{
    PageBlock *page = static_cast<PageBlock *>(ListAlloc(sizeof(PageBlock)));
    if (page == nullptr)
        return nullptr;
    // Zeroing lets FreeFetchPage run on a page whose strings were never set, since free accepts
    // null.
    memset(page, 0, sizeof *page);
    page->handle = handle;
    page->status = -1;
    page->schemeFlag = -1;
    // Minus one keeps an unset length distinct from a real length of 0.
    page->contentLength = -1;
    page->metrics = ListCreate();
    return page;
}

__attribute__((weak)) void FreeFetchPageMetric(PageMetric *metric)
{
    if (metric == nullptr)
        return;
    free(metric->name);
    free(metric->value);
    ListFree(metric, nullptr);
}

__attribute__((weak)) void FetchPageMetric(PageBlock *page, const char *name, const char *value, int kind)
{
    PageMetric *metric = static_cast<PageMetric *>(ListAlloc(sizeof(PageMetric)));
    metric->name = strdup(name);
    // A null value is stored as the text "NULL", so readers can compare it as a string.
    metric->value = strdup(value != nullptr ? value : "NULL");
    metric->kind = kind;
    ListInsertAfter(page->metrics, metric, ListTail(page->metrics));
}

// The new metric goes to the tail, not into the old one's place. Name and value must not point
// into the metric being replaced, which is freed first.
__attribute__((weak)) void ReplaceFetchPageMetric(PageBlock *page, const char *name, const char *value, int kind)
{
    for (void *item = ListFirst(page->metrics); item != nullptr; item = ListNext(item)) {
        PageMetric *metric = static_cast<PageMetric *>(item);
        if (metric->kind == kind && strcmp(metric->name, name) == 0) {
            ListDelete(page->metrics, metric);
            FreeFetchPageMetric(metric);
            // Stopping here matters because item is now freed and ListNext would read it; a second
            // match stays.
            break;
        }
    }
    FetchPageMetric(page, name, value, kind);
}

__attribute__((weak)) void AddFetchPage(PageBlock *page, int head)
{
    (void)head;
    standinQueuedPages().push_back(page);
}

// The result may be a string literal, so callers must not free it.
__attribute__((weak)) const char *FetchPageMethod(PageBlock *page)
{
    switch (page->pageType) {
    case PAGE_POST:
        return "POST";
    case PAGE_FORM_DISCOVERY:
    case PAGE_GETALL:
    case PAGE_GET:
        return "GET";
    default: {
        const char *command =
            page->handle != nullptr ? query_node_get(page->handle->query, HTTP_SLOT_COMMAND) : nullptr;
        return command != nullptr && command[0] != '\0' ? command : "GET";
    }
    }
}

__attribute__((weak)) void FreeFetchPage(PageBlock *page)
{
    if (page == nullptr)
        return;
    free(page->url);
    free(page->baseHref);
    free(page->message);
    free(page->connectHost);
    freeForm(page->form);
    if (page->metrics != nullptr) {
        // Takes the first item afresh each round, as the previous one is gone.
        while (ListFirst(page->metrics) != nullptr) {
            PageMetric *metric = static_cast<PageMetric *>(ListFirst(page->metrics));
            ListDelete(page->metrics, metric);
            FreeFetchPageMetric(metric);
        }
        ListDestroy(page->metrics, ListFree, nullptr);
    }
    ListFree(page, nullptr);
}

} // extern "C"
