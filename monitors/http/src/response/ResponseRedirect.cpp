// The target of a 301/302, resolved and queued as a new page.
#include "ResponseRedirect.h"
#include "HttpUrl.h"
#include "RequestCommon.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <cstdlib>

namespace lumo::http {

namespace {

// Turns a redirect target into an absolute URL and queues a new page for it that takes over the
// form and posting state of the page that answered. A protocol-relative target first gets a
// scheme, and a relative one is resolved first when relativeRedirects is 1; both then pass through
// nextPageURL like the rest. A target that cannot be resolved is logged and returns false before
// the old page gives up its form.
bool HasScheme(std::string_view target)
{
    return StartsWithNoCase(target, "http:") || StartsWithNoCase(target, "https:");
}

bool Unresolved(const std::string &target)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to parse URL %s", target.c_str());
    return false;
}

} // namespace

bool QueueRedirect(PageBlock *page, const std::string &target, int relativeRedirects, const char *host, int port,
                   const char *path)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "%s: Page has moved to %s", host, target.c_str());
    // A copy, since the resolvers get its address: the new page takes the result and the answering
    // page keeps its own scheme.
    int flag = page->schemeFlag;
    std::string location = target;

    if (location.compare(0, 2, "//") == 0) {
        // Protocol-relative: the scheme of the page that answered.
        location = (flag == 1 ? "https:" : "http:") + location;
    } else if (relativeRedirects == 1 && (location.empty() || location.front() != '/') &&
               !StartsWithNoCase(location, "http")) {
        char *resolved = nextPageURL(location.c_str(), host, port, path, &flag, page->baseHref);
        if (resolved == nullptr)
            return Unresolved(target);
        location = resolved;
        free(resolved);
    }

    char *absolute = nullptr;
    if (HasScheme(location)) {
        absolute = CopyToHeap(location);
    } else if (toURL(host, port, location.c_str(), &absolute, &flag) != 0) {
        absolute = nullptr;
    }
    if (absolute == nullptr)
        return Unresolved(target);
    char *url = nextPageURL(absolute, host, port, path, &flag, page->baseHref);
    free(absolute);
    if (url == nullptr)
        return Unresolved(target);

    int rfcPost = 0;
    if (!ReadIntProperty("RFCPOST", &rfcPost)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Couldn't get value for RFCPOST property, setting to default");
        rfcPost = 0;
    }

    PageBlock *next = AllocFetchPage(page->handle);
    if (next == nullptr) {
        free(url);
        return false;
    }
    free(next->url);
    next->url = url;
    // A POST whose body went out is followed as PAGE_GETALL unless RFCPOST is nonzero; one whose
    // body was not sent keeps its type.
    next->pageType =
        page->pageType == PAGE_POST && page->postBodySent && rfcPost == 0 ? PAGE_GETALL : page->pageType;
    next->form = page->form;
    page->form = nullptr;
    next->postBodySent = page->postBodySent;
    next->schemeFlag = flag;
    next->proxied = page->proxied;
    AddFetchPage(next, 1);
    return true;
}

} // namespace lumo::http
