// Helpers of the poll: posting page metrics, the proxy tokens, sorting the
// finished pages and page messages.
#include "HttpTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ElementList.h"
#include "HttpUrl.h"
#include "LumoZepMsg.h"

// Small helpers the poll leans on while fetching and reporting: judging a status, replacing a
// page's message, posting a metric, publishing the proxy settings, ordering pages by URL and
// working out where a form is sent. They keep no state of their own; what must last between calls
// lives in the page, the list or a flag the caller passes in. Strings obtained from fromURL are
// released here on both success and failure.
extern "C" int httpGoodStatus(int status)
{
    return status == 200 || status == 301 || status == 302;
}

// The old text is freed before the new one is copied, so text must not point into page->message. A
// null text, or a failed copy, leaves the page without a message, which callers have to allow for.
extern "C" void setPageMessage(PageBlock *page, const char *text)
{
    if (page == nullptr)
        return;
    free(page->message);
    page->message = text != nullptr ? strdup(text) : nullptr;
}

extern "C" void postMetric(PageBlock *page, List *elements, const PageMetric *metric, int *posted)
{
    if (metric == nullptr)
        return;
    // Since the add below replaces an existing element, this flag is what makes the first value
    // win. It is set before the add, so a failed add uses up the turn as well.
    if (posted != nullptr) {
        if (*posted)
            return;
        *posted = 1;
    }
    if (list_pairs_add(elements, metric->name, metric->value, 1) != 0) {
        const char *host = page != nullptr && page->handle != nullptr
                               ? query_node_get(page->handle->query, QUERY_SLOT_HOST)
                               : nullptr;
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Error posting Metric: %s:%s", host != nullptr ? host : "",
                      metric->name, metric->value);
    }
}

extern "C" int generateProxyTokens(QueryNode *node, List *elements)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Generating proxy tokens");
    char *host = nullptr;
    char *path = nullptr;
    int port = 0;
    int scheme = -1;
    // For a proxied test the page slot holds the absolute URL built by parseQuery, so the
    // configured host and port are recovered from it; the host slot names the proxy by then. A URL
    // that cannot be split leaves the elements untouched and still counts as success.
    if (fromURL(query_node_get(node, HTTP_SLOT_PAGE), &host, &port, &path, &scheme) != 0 || host == nullptr) {
        free(host);
        free(path);
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Failed to parse URL when generating proxy tokens, not changing tokens");
        return 0;
    }
    char portText[16];
    snprintf(portText, sizeof portText, "%d", port);
    // The proxy password is never an element.
    const struct {
        const char *name;
        const char *value;
    } tokens[] = {
        {"host", host},
        {"port", portText},
        {"proxyServer", query_node_get(node, HTTP_SLOT_PROXY_SERVER)},
        {"proxyPort", query_node_get(node, HTTP_SLOT_PROXY_PORT)},
        {"proxyAuthType", query_node_get(node, HTTP_SLOT_PROXY_AUTH_TYPE)},
        {"proxyDomain", query_node_get(node, HTTP_SLOT_PROXY_DOMAIN)},
        {"proxyUsername", query_node_get(node, HTTP_SLOT_PROXY_USER)},
        {"proxyCache", query_node_get(node, HTTP_SLOT_PROXY_CACHE)},
    };
    bool failed = false;
    // The add stands left of || so that it runs for each token even after one has failed.
    for (const auto &token : tokens)
        failed = list_pairs_add(elements, token.name, token.value, 1) != 0 || failed;
    free(host);
    free(path);
    if (failed) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error while generating proxy tokens");
        return -1;
    }
    return 0;
}

// qsort passes the addresses of array entries, which are themselves pointers, hence the double
// indirection. The order is by byte, so "/a10" comes before "/a9", and a page without a URL sorts
// as "".
extern "C" int comparePageURL(const void *a, const void *b)
{
    const PageBlock *left = *static_cast<PageBlock *const *>(a);
    const PageBlock *right = *static_cast<PageBlock *const *>(b);
    return strcmp(left->url != nullptr ? left->url : "", right->url != nullptr ? right->url : "");
}

extern "C" void sortList(List list, PageCompare compare)
{
    if (list == nullptr || ListNumItems(list) < 2)
        return;
    // The list is drained into an array for qsort and refilled at the tail in sorted order; the
    // pages themselves are not copied. Pages that compare equal may end up in either order.
    std::vector<PageBlock *> items;
    items.reserve(ListNumItems(list));
    while (auto *item = static_cast<PageBlock *>(ListFirst(list))) {
        ListDelete(list, item);
        items.push_back(item);
    }
    qsort(items.data(), items.size(), sizeof(PageBlock *), compare);
    for (PageBlock *item : items)
        ListInsertAfter(list, item, ListTail(list));
}

extern "C" char *formTargetURL(const PageBlock *source, const HtmlForm *form, int *schemeFlag)
{
    if (source == nullptr || source->url == nullptr || form == nullptr)
        return nullptr;
    char *host = nullptr;
    char *path = nullptr;
    int port = 0;
    int scheme = source->schemeFlag;
    char *url = nullptr;
    if (fromURL(source->url, &host, &port, &path, &scheme) == 0 && host != nullptr) {
        // A form without an action, or with an empty one, is sent to the path of the page that
        // holds it.
        const char *action = form->action != nullptr && form->action[0] != '\0' ? form->action : path;
        url = nextPageURL(action, host, port, path, &scheme, source->baseHref);
        // Written only when a URL was made, so after a null result the caller's flag is unchanged.
        if (url != nullptr && schemeFlag != nullptr)
            *schemeFlag = scheme;
    }
    free(host);
    free(path);
    return url;
}
