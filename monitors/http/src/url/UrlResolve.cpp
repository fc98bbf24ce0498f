// Resolving a link against the page it was found on (makeAbsoluteURL,
// nextPageURL) and checking a configured page (checkPageURL).
#include "HttpUrl.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

using lumo::http::CopyToHeap;
using lumo::http::ReportOutOfMemory;
using lumo::http::StartsWithNoCase;
using lumo::http::View;

namespace {

// Turns a link into an absolute URL by filling in whatever it lacks from the page it was found on.
// Resolve splits the page if it is itself absolute, splits the link, joins the directories,
// removes parent segments and lets toURL assemble the result. nextPageURL first puts the base
// href's parts in place of the page's when the link is relative, then takes the same path. One
// scheme flag runs through the splits, so the last URL that names a scheme decides it. Results are
// malloc'd for the caller, or null on failure.
struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// The parts of one fromURL call, owned.
struct Split {
    Text host;
    Text path;
    int port = 0;
};

bool SplitUrl(const char *url, Split &out, int *flag)
{
    char *host = nullptr;
    char *path = nullptr;
    // A relative link leaves host null and port 0, which is how callers recognise it. Ownership is
    // taken before the result is tested, so both strings are freed on any outcome.
    const int result = fromURL(url, &host, &out.port, &path, flag);
    out.host.reset(host);
    out.path.reset(path);
    return result == 0;
}

// The directory of the current page: its text before any "?" up to and
// including the last "/", or "/" when it has none.
std::string PageDirectory(std::string_view page)
{
    // The query goes first because it may hold slashes: "/a/b?x=/c/d" must give "/a/", not
    // "/a/b?x=/c/".
    const size_t query = page.find('?');
    if (query != std::string_view::npos) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Removing '?' from current_page");
        page = page.substr(0, query);
    }
    const size_t slash = page.rfind('/');
    std::string directory = slash == std::string_view::npos ? std::string("/")
                                                            : std::string(page.substr(0, slash + 1));
    if (query != std::string_view::npos)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Restoring '?' to current_page");
    return directory;
}

// Removes "/../" segments from the path part (before the first "?"): each
// takes the segment before it with it; at the start it is simply dropped.
void RemoveParentSegments(std::string &path)
{
    // Each pass shortens the path by at least three characters, so the loop ends. The search
    // restarts from the front: "/a/b/../../c" becomes "/a/../c", then "/c".
    for (;;) {
        const size_t query = path.find('?');
        const size_t end = query == std::string::npos ? path.size() : query;
        const size_t parent = path.find("/../");
        // The first match must lie wholly before the query; one found later belongs to the query
        // and is left alone.
        if (parent == std::string::npos || parent + 4 > end)
            return;
        // In "/a/b/../c" the match is at 4 and the slash before it at 2, so five characters go and
        // "/a/c" remains. In "/../c" the match is at 0 and "/c" remains.
        size_t to = 0;
        if (parent > 0) {
            const size_t slash = path.rfind('/', parent - 1);
            to = slash == std::string::npos ? 0 : slash;
        }
        // Keep the "/" that follows "/..".
        path.erase(to, parent + 3 - to);
    }
}

char *Resolve(const char *link, std::string host, int port, std::string page, int *flag)
{
    if (StartsWithNoCase(page, "http:") || StartsWithNoCase(page, "https:")) {
        // A proxied query's page is itself absolute.
        Split current;
        // The page's scheme is written to the flag before the link is split, so a link starting
        // with "//" inherits it.
        if (!SplitUrl(page.c_str(), current, flag))
            return nullptr;
        host = View(current.host.get());
        page = View(current.path.get());
        port = current.port;
    }

    Split target;
    if (!SplitUrl(link, target, flag))
        return nullptr;
    if (target.host != nullptr) {
        host = target.host.get();
    }
    // Only a link without a host still has port 0 here, as fromURL gives every other one its
    // scheme's default.
    if (target.port == 0)
        target.port = port;

    std::string path(View(target.path.get()));
    // Link "c.html" on page "/a/b.html" becomes "/a/c.html"; a path that starts with "/" replaces
    // the page's.
    if (path.empty() || path.front() != '/')
        path = PageDirectory(page) + path;
    // This must follow the join, because a link's ".." climbs through the page's directory.
    RemoveParentSegments(path);

    char *url = nullptr;
    if (toURL(host.c_str(), target.port, path.c_str(), &url, flag) != 0)
        return nullptr;
    return url;
}

} // namespace

extern "C" char *makeAbsoluteURL(const char *link, const char *currentHost, int currentPort,
                                 const char *currentPage, int *schemeFlag)
{
    if (link == nullptr)
        return nullptr;
    // The string arguments are built inside the try as well, so running out of memory never throws
    // into C callers.
    try {
        return Resolve(link, std::string(View(currentHost)), currentPort, std::string(View(currentPage)),
                       schemeFlag);
    } catch (const std::bad_alloc &) {
        ReportOutOfMemory("Failed to produce absolute URL - Out of memory");
        return nullptr;
    }
}

extern "C" char *nextPageURL(const char *link, const char *currentHost, int currentPort,
                             const char *currentPage, int *schemeFlag, const char *baseHref)
{
    if (baseHref == nullptr)
        return makeAbsoluteURL(link, currentHost, currentPort, currentPage, schemeFlag);
    if (link == nullptr)
        return nullptr;

    // With a base href the work is done on a copy, so the caller's flag is read but not changed.
    int localFlag = schemeFlag != nullptr ? *schemeFlag : -1;
    Split linkParts;
    if (!SplitUrl(link, linkParts, &localFlag))
        return nullptr;
    if (linkParts.path == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "No Page specified to get");
        return nullptr;
    }
    // Full URLs arrive here too, since their split path starts with "/"; the base has no say in
    // either case.
    if (linkParts.path.get()[0] == '/') {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Have base tag but got absolute link");
        return makeAbsoluteURL(link, currentHost, currentPort, currentPage, &localFlag);
    }

    LumoZepMsgLog(LumoZepMSG_DEBUG, "Have base tag and relative link changing current page");
    Split base;
    int baseFlag = localFlag;
    if (!SplitUrl(baseHref, base, &baseFlag))
        return nullptr;
    const bool baseHasScheme = base.host != nullptr;
    if (baseHasScheme)
        localFlag = baseFlag;
    const char *host = base.host != nullptr ? base.host.get() : currentHost;
    const char *page = base.path != nullptr ? base.path.get() : currentPage;
    const int port = base.port != 0 ? base.port : currentPort;
    return makeAbsoluteURL(link, host, port, page, &localFlag);
}

extern "C" int checkPageURL(const char *page, char **copy)
{
    if (copy != nullptr)
        *copy = nullptr;
    // A null page or one with a backslash answers 1, even when copy is null; 2 means that no copy
    // could be made.
    if (page == nullptr || strchr(page, '\\') != nullptr)
        return 1;
    if (copy == nullptr)
        return 2;
    *copy = CopyToHeap(page);
    return *copy != nullptr ? 0 : 2;
}
