// testService: one poll of one HTTP query.
#include "HttpTest.h"
#include "HttpTestInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "ElementList.h"
#include "HttpBuild.h"
#include "HttpFetch.h"
#include "HttpQuery.h"
#include "HttpSsl.h"
#include "HttpUrl.h"
#include "LumoForward.h"
#include "LumoMonitor.h"
#include "LumoStatus.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "Transaction.h"

namespace lumo::http {
namespace {

// Runs one poll of an HTTP query, from its slots to the forwarded elements. RunPoll reads the
// settings, adds the query's elements, starts a fetch pool and queues the main page. Collect then
// drains the pool, queuing a POST page once a form has been found, and the sorted pages are
// reported, summed up and forwarded. The steps share one PollState, which testService releases
// after RunPoll returns. Slot gives them an empty string for a null slot, so they need no null
// checks.
std::string Slot(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? text : "";
}

// The end of a poll that produced no result. In transaction mode, once the
// pool exists, the caller still gets its one line and exit status 1.
void Abandon(PollState &poll, bool poolStage)
{
    if (poolStage && transactionMode == 1) {
        // The literal is split because a hex escape takes in all hex digits that follow it; joined
        // up, the nines would become part of the escape.
        fputs("totalTime\x1c" "999999\n", stdout);
        transxExit(1);
    }
    list_pairs_free(poll.elements);
    // Release frees poll.elements again later, so the pointer must not keep the old list.
    poll.elements = nullptr;
}

// Values from 1 to 5 are used as they are, 6 and above become 5, and zero, negative or unreadable
// values become 3.
int ThreadCount()
{
    int count = 0;
    if (LumoZepPropGetValue("GETALLThreadNum", &count) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Couldn't get value for GETALLThreadNum property, setting "
                                          "num_threads for GETALL to default");
        return 3;
    }
    if (count >= 6)
        return 5;
    return count < 1 ? 3 : count;
}

// An unreadable property means true, but a readable value other than 1 means false.
bool ProcessExecutionTime()
{
    int flag = 1;
    if (LumoZepPropGetValue("ProcessExecutionTime", &flag) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Failed to get ProcessExecutionTime flag defaulting to true.");
        return true;
    }
    return flag == 1;
}

// The name-value tokens of the query, in order (null for an empty slot).
std::vector<const char *> NameValueTokens(const QueryNode *node)
{
    std::vector<const char *> tokens;
    // An empty or non-numeric count reads as 0 and gives no tokens.
    const int count = atoi(Slot(node, QUERY_SLOT_NVP_COUNT).c_str());
    for (int i = 0; i < count; ++i) {
        const int slot = query_node_nvp_slot(node, i);
        // A missing slot still takes its place in the list, so the positions used for numbering
        // stay right.
        tokens.push_back(slot >= 0 ? query_node_get(node, slot) : nullptr);
    }
    return tokens;
}

// Secrets are masked in every element value taken from the query.
std::string Shown(const char *token)
{
    char *masked = httpMaskToken(token);
    // If masking gives null, an empty text is shown, not the raw token.
    std::string shown = masked != nullptr ? masked : "";
    free(masked);
    return shown;
}

// The test's identity and settings as elements. False ends the poll without
// a result.
bool AddQueryElements(PollState &poll)
{
    QueryNode *node = poll.node;
    List *list = &poll.elements;
    // These four elements are required: a failed add ends the poll, while a failed parameter
    // further down is only logged.
    if (list_pairs_add(list, "service", httpBuild()->service, 1) != 0 ||
        list_pairs_add(list, "port", Slot(node, HTTP_SLOT_PORT).c_str(), 1) != 0 ||
        list_pairs_add(list, "page", Slot(node, HTTP_SLOT_PAGE).c_str(), 1) != 0 ||
        list_pairs_add(list, "command", Slot(node, HTTP_SLOT_COMMAND).c_str(), 1) != 0)
        return false;

    int proxyTokens = 0;
    // The property must be readable even for a query without a proxy, or the poll ends here.
    if (LumoZepPropGetValue("GenerateProxyTokens", &proxyTokens) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to get property GenerateProxyTokens");
        return false;
    }
    if (proxyTokens == 1 && strncmp(Slot(node, HTTP_SLOT_PROXY).c_str(), "true", 4) == 0 &&
        generateProxyTokens(node, list) != 0)
        return false;

    const std::string user = Slot(node, HTTP_SLOT_USER);
    const std::string form = Slot(node, HTTP_SLOT_FORM_NAME);
    if ((!user.empty() && list_pairs_add(list, "username", user.c_str(), 1) != 0) ||
        (!form.empty() && list_pairs_add(list, "formname", form.c_str(), 1) != 0))
        return false;

    // The collection belongs to the query node, not to this poll, so it is reset before the new
    // pages use it.
    if (node->regexps != nullptr)
        regexpCollectionReset(node->regexps);

    int datalog = 0;
    poll.datalog = LumoZepPropGetValue("Datalog", &datalog) == LumoZepOK && datalog == 1;
    const std::vector<const char *> tokens = NameValueTokens(node);
    if (poll.datalog) {
        list_pairs_add(list, "_file_", Slot(node, HTTP_SLOT_PAGE).c_str(), 1);
        std::string id;
        try {
            id = std::string(httpBuild()->service) + " " + poll.host + " " + Slot(node, HTTP_SLOT_PAGE) + " " +
                 Slot(node, HTTP_SLOT_PORT) + " " + Slot(node, HTTP_SLOT_COMMAND);
            for (const char *token : tokens)
                id += " " + Shown(token != nullptr ? token : "");
        } catch (const std::bad_alloc &) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create identification - Out of memory");
            post_status_event("Out of memory.", 4, "VDX");
            return false;
        }
        list_pairs_add(list, "_id_", id.c_str(), 1);
    }

    for (size_t i = 0; i < tokens.size(); ++i) {
        const char *token = tokens[i];
        // Skipped tokens still use up their number: if the second of three is a "DynName" token,
        // the elements are parameter01 and parameter03.
        if (token == nullptr || strncmp(token, "DynNVP", 6) == 0 || strncmp(token, "DynName", 7) == 0)
            continue;
        char name[32];
        snprintf(name, sizeof name, "%s%.2d", "parameter", int(i + 1));
        if (list_pairs_add(list, name, Shown(token).c_str(), 1) != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to add to the head/form parameters as tokens.");
    }

    // The flag is cleared even with the datalog off, so "_line_" can appear on the first poll
    // only. Transaction mode leaves the flag alone.
    if (transactionMode != 1 && node->first_poll == 1) {
        if (poll.datalog) {
            char *line = httpMaskedQueryText(node);
            if (line != nullptr)
                list_pairs_add(list, "_line_", line, 1);
            free(line);
        }
        node->first_poll = 0;
    }
    return true;
}

// A POST with a form name first fetches the page that holds the form; the POST itself is queued
// later by Collect. An empty or unknown command ends up as a HEAD.
int MainPageType(const std::string &command, bool withForm)
{
    if (strcasecmp(command.c_str(), "POST") == 0)
        return withForm ? PAGE_FORM_DISCOVERY : PAGE_POST;
    if (strcasecmp(command.c_str(), "GETALL") == 0)
        return PAGE_GETALL;
    if (strcasecmp(command.c_str(), "GET") == 0)
        return PAGE_GET;
    return PAGE_HEAD;
}

// The main page's URL: a proxied query's page is already absolute.
bool SetMainUrl(PollState &poll, PageBlock *page)
{
    const QueryNode *node = poll.node;
    if (Slot(node, HTTP_SLOT_PROXY) == "true") {
        char *host = nullptr;
        char *path = nullptr;
        int port = 0;
        const bool parsed =
            fromURL(Slot(node, HTTP_SLOT_PAGE).c_str(), &host, &port, &path, &page->schemeFlag) == 0 &&
            host != nullptr;
        page->proxied = 1;
        // toURL is given the same scheme flag that fromURL has just worked on. The split parts are
        // freed below whether or not this succeeds.
        const bool built = parsed && toURL(host, port, path, &page->url, &page->schemeFlag) == 0;
        free(host);
        free(path);
        return built;
    }
    return toURL(poll.host.c_str(), atoi(Slot(node, HTTP_SLOT_PORT).c_str()), Slot(node, HTTP_SLOT_PAGE).c_str(),
                 &page->url, &page->schemeFlag) == 0;
}

// The POST page of a form test takes the form over from the page that
// carried it.
bool QueueFormTarget(PollState &poll, PageBlock *source)
{
    PageBlock *post = AllocFetchPage(poll.pool);
    if (post == nullptr)
        return false;
    post->pageType = PAGE_POST;
    post->proxied = source->proxied;
    // The target is worked out while the source page still holds the form. If it fails, the form
    // stays with that page and is freed along with it.
    post->url = formTargetURL(source, source->form, &post->schemeFlag);
    if (post->url == nullptr) {
        FreeFetchPage(post);
        return false;
    }
    post->form = source->form;
    // Both pages are freed later, so the form must have just one owner.
    source->form = nullptr;
    AddFetchPage(post, 0);
    return true;
}

// Collects every finished page; false when a form target cannot be made.
bool Collect(PollState &poll)
{
    // A POST page queued inside the loop is picked up by a later call, so one loop serves both
    // stages.
    while (PageBlock *page = GetFetchPageResult(poll.pool)) {
        // The page joins the results before anything can fail, so FreeResults will reach it on
        // every path.
        ListInsertAfter(poll.results, page, ListTail(poll.results));
        if (page->mainPage)
            poll.mainSeen = true;
        // A form that was created but rejected is not processed and does not count. Clearing
        // formPending makes sure that only one POST is queued.
        if (poll.formPending && page->form != nullptr && page->form->processed) {
            poll.formPending = false;
            if (!QueueFormTarget(poll, page))
                return false;
        }
    }
    return true;
}

void FreeResults(List results)
{
    if (results == nullptr)
        return;
    while (auto *page = static_cast<PageBlock *>(ListFirst(results))) {
        // Each page is unlinked before it is freed, so the list never points at freed memory and
        // is empty when destroyed.
        ListDelete(results, page);
        FreeFetchPage(page);
    }
    ListDestroy(results, ListFree, nullptr);
}

// Everything of the poll that is not forwarded.
void Release(PollState &poll)
{
    list_pairs_free(poll.elements);
    poll.elements = nullptr;
    // The result pages were allocated from the pool, so they are freed before it is shut down. The
    // pool is still null if the poll ended early.
    FreeResults(poll.results);
    poll.results = nullptr;
    if (poll.pool != nullptr)
        ShutdownFetchPage(poll.pool);
    poll.pool = nullptr;
    sslRemoveThreadState();
}

int RunPoll(PollState &poll)
{
    QueryNode *node = poll.node;
    poll.start = currentTimeSeconds();
    // A missing start time is logged but does not stop the poll.
    if (poll.start < 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get start time", poll.host.c_str());
    const int threadCount = ThreadCount();
    poll.processExecutionTime = ProcessExecutionTime();
    try {
        // One time slot for each fetch thread, all starting at zero.
        poll.threadTimes.assign(size_t(threadCount), 0.0L);
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create download time array - Out of memory");
        post_status_event("Out of memory.", 4, "VDX");
        return 0;
    }
    poll.results = ListCreate();
    if (poll.results == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create results List - Out of memory");
        post_status_event("Out of memory.", 4, "VDX");
        return 0;
    }
    if (init_elements(&poll.elements, 0, node) != 0)
        return 0;
    if (!AddQueryElements(poll)) {
        Abandon(poll, false);
        return 0;
    }

    poll.pool = InitFetchPage(fetchPage, node->regexps, HTTP_PAGE_LIMIT, threadCount);
    if (poll.pool == nullptr) {
        Abandon(poll, true);
        return 0;
    }
    // Set before any page is queued, because the HTML scan reads the host and form name through
    // the pool's query.
    poll.pool->query = node;

    PageBlock *main = AllocFetchPage(poll.pool);
    if (main == nullptr) {
        Abandon(poll, true);
        return 0;
    }
    const bool withForm = !Slot(node, HTTP_SLOT_FORM_NAME).empty();
    main->pageType = MainPageType(Slot(node, HTTP_SLOT_COMMAND), withForm);
    if (main->pageType == PAGE_FORM_DISCOVERY) {
        poll.formPending = true;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Doing a GET to discover FORM");
    }
    if (!SetMainUrl(poll, main)) {
        // The page has not been handed to the pool yet, so it must be freed here.
        FreeFetchPage(main);
        Abandon(poll, true);
        return 0;
    }
    // Marked before queuing, since a fetch thread may take the page as soon as it is added.
    main->mainPage = 1;
    AddFetchPage(main, 0);

    if (!Collect(poll)) {
        Abandon(poll, true);
        return 0;
    }
    // Pages finish in whatever order the threads complete them; sorting by URL makes the report
    // order independent of that.
    sortList(poll.results, comparePageURL);
    ReportPages(poll);
    AddSummary(poll);
    forward_elements(&poll.elements, node);
    return 0;
}

} // namespace
} // namespace lumo::http

extern "C" int testService(QueryNode *node)
{
    if (node == nullptr)
        return 0;
    lumo::http::PollState poll;
    poll.node = node;
    poll.host = lumo::http::Slot(node, QUERY_SLOT_HOST);
    lumo::http::RunPoll(poll);
    // Runs after every return from RunPoll, so the early returns there can leave results and pool
    // behind.
    lumo::http::Release(poll);
    // The return value is 0 for failed polls too; the outcome travels in the forwarded elements.
    return 0;
}
