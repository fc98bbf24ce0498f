// The page fetch's way into HTML discovery: one body line of a page block,
// with every linked object queued on the page's own pool.
#include "HttpHtml.h"
#include "HttpResponse.h"

#include "QueryNode.h"

#include <cstdlib>
#include <cstring>

namespace {

// The scanner of the response this thread is reading. The page fetch keeps
// only the four flags per response; the text of a tag that is still open at
// a line's end stays here, with the flags it belongs to. A response starts
// with its flags clear, so nothing carries over from another response.
struct OpenTag {
    const HtmlScanState *owner;
    HtmlScanner scanner;
};
thread_local OpenTag openTag;

// A body line of exactly this length is a piece of a longer line.
constexpr size_t kPieceLength = HTTP_LINE_SIZE - 2;

void QueueOnPool(void *context, const char *url, int pageType, int schemeFlag)
{
    PageBlock *page = static_cast<PageBlock *>(context);
    PageBlock *next = AllocFetchPage(page->handle);
    if (next == nullptr)
        return;
    char *copy = strdup(url);
    if (copy == nullptr) {
        FreeFetchPage(next);
        return;
    }
    free(next->url);
    next->url = copy;
    next->pageType = pageType;
    next->schemeFlag = schemeFlag;
    next->proxied = page->proxied;
    AddFetchPage(next, 0);
}

} // namespace

extern "C" void htmlScanPageLine(PageBlock *page, HtmlScanState *state, char *line, const char *host, int port,
                                 const char *path)
{
    if (page == nullptr || state == nullptr || line == nullptr)
        return;
    const QueryNode *query = page->handle != nullptr ? page->handle->query : nullptr;

    HtmlPageContext context{};
    context.pageType = page->pageType;
    context.host = host;
    context.port = port;
    context.path = path;
    context.schemeFlag = page->schemeFlag;
    context.queryHost = query != nullptr ? query_node_get(query, QUERY_SLOT_HOST) : nullptr;
    context.formName = query != nullptr ? query_node_get(query, HTTP_SLOT_FORM_NAME) : nullptr;
    context.baseHref = &page->baseHref;
    context.form = &page->form;
    context.linkFound = page->handle != nullptr ? QueueOnPool : nullptr;
    context.context = page;

    HtmlScanner &scanner = openTag.scanner;
    if (openTag.owner != state || !state->insideTag) {
        scanner.tagLength = 0;
        scanner.overflowed = 0;
        scanner.dashes = 0;
    }
    scanner.flags = *state;
    openTag.owner = state;
    const size_t length = strlen(line);
    htmlScanLine(&scanner, &context, line, length, length != kPieceLength);
    *state = scanner.flags;
}
