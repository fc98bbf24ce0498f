// The authentication hooks of the page fetch: Basic and NTLM to the server,
// to the proxy or to both. Every hook builds a view of its page (the query's
// credentials, the origin host, the route of the request) and hands it to
// the authentication code (HttpAuth.h), which decides everything else.
#include "HttpExtensions.h"

#include <cstdlib>

#include "HttpAuth.h"
#include "HttpUrl.h"

namespace {

// The authentication view of one page for the duration of one hook call.
class PageView {
public:
    explicit PageView(PageBlock *page) : page_(page)
    {
        const QueryNode *query = page->handle != nullptr ? page->handle->query : nullptr;
        config_.server = Party(query, HTTP_SLOT_AUTH_TYPE, HTTP_SLOT_DOMAIN, HTTP_SLOT_USER, HTTP_SLOT_PASSWORD);
        config_.proxy = Party(query, HTTP_SLOT_PROXY_AUTH_TYPE, HTTP_SLOT_PROXY_DOMAIN, HTTP_SLOT_PROXY_USER,
                              HTTP_SLOT_PROXY_PASSWORD);
        // The origin server's host: the NTLM exchange is recorded for it,
        // also when the connection goes to the proxy.
        char *path = nullptr;
        int port = 0;
        int scheme = page->schemeFlag;
        if (page->url == nullptr || fromURL(page->url, &host_, &port, &path, &scheme) != 0) {
            free(host_);
            host_ = nullptr;
        }
        free(path);
        view_.config = &config_;
        view_.host = host_ != nullptr ? host_ : "";
        view_.proxied = page->proxied != 0;
        view_.https = page->schemeFlag == 1;
        view_.ntlm = &page->ntlm;
        view_.leg = &page->ntlmLeg;
        view_.headerSent = &page->ntlmHeaderSent;
    }
    ~PageView() { free(host_); }
    PageView(const PageView &) = delete;
    PageView &operator=(const PageView &) = delete;

    HttpAuthPage *get() { return &view_; }
    // The route of the page's own request (0) or of its tunnel's CONNECT (1).
    int Route(int connectRequest) const { return httpAuthRoute(view_.proxied, view_.https, connectRequest); }

private:
    static HttpAuthParty Party(const QueryNode *query, int type, int domain, int user, int password)
    {
        if (query == nullptr)
            return HttpAuthParty{};
        return HttpAuthParty{query_node_get(query, type), query_node_get(query, domain), query_node_get(query, user),
                             query_node_get(query, password)};
    }

    PageBlock *page_;
    HttpAuthConfig config_{};
    HttpAuthPage view_{};
    char *host_ = nullptr;
};

void FreeNtlmRecord(PageBlock *page)
{
    ntlmConnectionFree(page->ntlm);
    page->ntlm = nullptr;
}

// ---- Page hooks (request builder and response reader) ----

int PageNtlmConfigured(PageBlock *page)
{
    PageView view(page);
    return ntlmConfigured(view.get());
}

// Pending for this request's reader only when the request could carry the
// leg in progress: a leg that waits for another route is not cancelled.
int PageNtlmPending(PageBlock *page)
{
    PageView view(page);
    return ntlmPending(view.get()) && httpAuthRouteCarries(view.Route(0), page->ntlmLeg);
}

void PageNtlmCleanup(PageBlock *page)
{
    PageView view(page);
    ntlmCleanup(view.get());
    FreeNtlmRecord(page);
}

int PageCheckChallenge(PageBlock *page, TCPsocket *, const char *statusCode, const char *line)
{
    PageView view(page);
    return ntlmTakeChallenge(view.get(), view.Route(0), statusCode, line);
}

int PageAddAuthHeaders(PageBlock *page, struct growstring **request)
{
    PageView view(page);
    return addAuthHeaders(view.get(), view.Route(0), request);
}

// ---- Monitor hooks (the page fetch's request loop and the tunnel) ----

int FetchStartPage(PageBlock *page)
{
    PageView view(page);
    return ntlmStartPage(view.get());
}

int FetchConnectHeaders(PageBlock *page, struct growstring **request)
{
    PageView view(page);
    return addAuthHeaders(view.get(), HTTP_ROUTE_PROXY_CONNECT, request);
}

int FetchConnectChallenge(PageBlock *page, const char *statusCode, const char *line)
{
    PageView view(page);
    return ntlmTakeChallenge(view.get(), HTTP_ROUTE_PROXY_CONNECT, statusCode, line);
}

int FetchNextStep(PageBlock *page, int connectRequest, int, int connectionOpen)
{
    PageView view(page);
    switch (ntlmNextStep(view.get(), view.Route(connectRequest), connectionOpen)) {
    case NTLM_STEP_DONE:
        return HTTP_FETCH_DONE;
    case NTLM_STEP_RESEND:
        return HTTP_FETCH_RESEND;
    case NTLM_STEP_RECONNECT:
        return HTTP_FETCH_RECONNECT;
    default:
        return HTTP_FETCH_FAIL;
    }
}

int FetchReconnected(PageBlock *page, int connectRequest)
{
    PageView view(page);
    return ntlmReconnected(view.get(), view.Route(connectRequest));
}

void FetchEndPage(PageBlock *page)
{
    FreeNtlmRecord(page);
}

} // namespace

extern "C" void httpInstallAuthExtensions(void)
{
    HttpPageExtensions &page = httpPageExtensions;
    page.ntlmConfigured = PageNtlmConfigured;
    page.ntlmPending = PageNtlmPending;
    page.ntlmCleanup = PageNtlmCleanup;
    page.checkChallenge = PageCheckChallenge;
    page.addAuthHeaders = PageAddAuthHeaders;

    HttpMonitorExtensions &fetch = httpMonitorExtensions;
    fetch.authStartPage = FetchStartPage;
    fetch.addConnectAuthHeaders = FetchConnectHeaders;
    fetch.checkConnectChallenge = FetchConnectChallenge;
    fetch.authNextStep = FetchNextStep;
    fetch.authReconnected = FetchReconnected;
    fetch.authEndPage = FetchEndPage;
}
