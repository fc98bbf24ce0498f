// SSL on a page's connection, through a proxy's CONNECT tunnel when the page
// goes through the proxy.
#include "HttpFetch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HttpBuild.h"
#include "HttpExtensions.h"
#include "HttpResponse.h"
#include "HttpSsl.h"
#include "HttpTest.h"
#include "HttpUrl.h"
#include "ResponseInternal.h"
#include "LumoZepMsg.h"
#include "PollDeadline.h"

namespace {

// Most requests one CONNECT exchange may take (authentication rounds).
constexpr int kMaxConnectRounds = 8;

// Only records the failure; the socket stays open for the caller to close.
void FailPage(PageBlock *page, int status, const char *message)
{
    setPageMessage(page, message);
    page->status = status;
}

// A host that may stand in a request line: no blank, no control byte.
bool PlainHost(const char *host)
{
    if (host == nullptr || host[0] == '\0')
        return false;
    // The bytes are read as unsigned because those from 0x80 up would otherwise be negative,
    // compare as below a blank, and be refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p != '\0'; ++p) {
        if (*p <= ' ' || *p == 0x7f)
            return false;
    }
    return true;
}

// Made anew for each round, so a challenge or body length from one answer doesn't carry over to
// the next.
struct ConnectAnswer {
    // Points into proxyConnect's status line, which outlives this object.
    const char *statusCode = nullptr;
    int taken = 0;   // a challenge was taken from the header block
    int refused = 0; // a challenge was refused
    lumo::http::SkipFraming framing; // of the answer's body
};

int ConnectHeaderLine(PageBlock *page, TCPsocket *, const char *line, void *context)
{
    auto *answer = static_cast<ConnectAnswer *>(context);
    // Fed with every line and before the hook is looked at, because SkipBody needs the body's
    // framing whatever the hook says about the line.
    answer->framing.Header(line);
    if (httpMonitorExtensions.checkConnectChallenge == nullptr)
        return 0;
    // Both flags can be set by one header block, for instance by two challenges. proxyConnect
    // looks at the refusal first, so the page then fails even though another challenge was taken.
    const int rc = httpMonitorExtensions.checkConnectChallenge(page, answer->statusCode, line);
    if (rc > 0)
        answer->taken = 1;
    else if (rc < 0)
        answer->refused = 1;
    return 0; // the rest of the header block is read either way
}

// The CONNECT request with its authentication headers; false when the hook
// refused (the page has failed).
bool BuildConnectRequest(PageBlock *page, const char *method, const char *host, int port,
                         std::string &request)
{
    char line[512];
    snprintf(line, sizeof line, "%s %s:%d HTTP/%s\r\n", method, host, port, "1.0");
    // For host a.test and port 443 this is "CONNECT a.test:443 HTTP/1.0" and its line end. The
    // blank line that ends the headers is still missing, so that the hook can add its own first.
    request = line;
    if (httpMonitorExtensions.addConnectAuthHeaders != nullptr) {
        struct growstring *text = nullptr;
        // The hook works on a separate growing text, which it may have to reallocate as it adds
        // headers; the result is copied back below.
        growstring(&text, request.data(), int(request.size()));
        const int rc = httpMonitorExtensions.addConnectAuthHeaders(page, &text);
        // gstr_failed marks a text that could not grow, so its buffer must not be used as a
        // request even when the hook itself reports success.
        if (rc != 0 || text == nullptr || text == &gstr_failed) {
            growstring_free(&text);
            FailPage(page, -1, "Failed to add authentication headers to request");
            return false;
        }
        request.assign(text->buffer, size_t(text->length));
        explicit_bzero(text->buffer, size_t(text->length)); // may hold credentials
        growstring_free(&text);
    }
    // Goes on last, since a header after the blank line would no longer belong to the request's
    // headers.
    request += "\r\n";
    return true;
}

// The connection to the proxy again, after the hooks asked for it.
bool Reconnect(TCPsocket *sock, PageBlock *page)
{
    // Opens the plain connection only: a new CONNECT has to go out on it before any handshake.
    // Telling the hooks about the new connection is left to proxyConnect.
    closePageSocket(sock);
    const QueryNode *query = page->handle->query;
    const char *timeout = query_node_get(query, QUERY_SLOT_TIMEOUT);
    errno = 0;
    const int rc = TCPsocketOpen(sock, page->connectHost, page->connectPort,
                                 timeout != nullptr ? atof(timeout) : 30.0, nullptr, nullptr,
                                 query_node_get(query, HTTP_SLOT_LOCAL_ADDRESS));
    if (connectFailed(rc, page, page->connectHost, errno) != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Failed to re-open NTLM connection stream successfully.");
        return false;
    }
    lumo::http::usePollBoundReads(sock);
    return true;
}

// Callback for sslCertificateFacts; the context is the page handed over with it, which receives
// each fact as a metric.
int PostFact(const char *name, const char *value, void *context)
{
    ReplaceFetchPageMetric(static_cast<PageBlock *>(context), name, value, PAGE_METRIC);
    return 0;
}

} // namespace

// On 0 the socket leads through the proxy to the given host and is ready for the handshake. On -1
// the page already has its message and status, and the caller must close the socket.
extern "C" int proxyConnect(TCPsocket *sock, const char *method, PageBlock *page, const char *host,
                            int port, const char *path)
{
    (void)path;
    if (!PlainHost(host) || method == nullptr) {
        FailPage(page, -1, "Couldn't get correct URL");
        return -1;
    }
    // Declared outside the loop because the code and reason of the last round are still needed
    // after it.
    HttpStatusLine status{};
    for (int round = 1;; ++round) {
        std::string request;
        if (!BuildConnectRequest(page, method, host, port, request))
            return -1;
        errno = 0;
        const int written = socketWrite(sock, request.data(), int(request.size()));
        const int writeError = errno;
        // Wiped before the result is checked, so the request doesn't stay in memory when the write
        // fails either. The write's errno is saved first.
        explicit_bzero(request.data(), request.size());
        char text[256];
        if (written != 0) {
            FailPage(page, -1, fetchErrorText(writeError, text, sizeof text));
            return -1;
        }

        char line[TCPSOCKET_BUFFER_SIZE];
        // Reset so that a failed read can't be reported with the errno of the write before it.
        errno = 0;
        const int count = socketRead(sock, line, sizeof line);
        const int readError = errno;
        if (count <= 0) {
            FailPage(page, count < 0 ? count : -1,
                     count < 0 ? fetchErrorText(readError, text, sizeof text)
                               : "Connection closed by foreign host");
            return -1;
        }
        if (!parseStatusLine(line, &status)) {
            FailPage(page, -1, "HTTP Server Error");
            return -1;
        }
        ConnectAnswer answer;
        answer.statusCode = status.code;
        if (readHeaderBlock(page, sock, ConnectHeaderLine, &answer) != 0)
            return -1;
        // Checked only after the whole header block has been read, since the line function lets
        // the reading go on after a refusal.
        if (answer.refused) {
            FailPage(page, -1, "Proxy authentication failed");
            return -1;
        }
        // The next CONNECT of the exchange goes on this connection only when
        // the challenge's body was read to its end.
        if (answer.taken && !lumo::http::SkipBody(sock, &page->byteCount, answer.framing))
            closePageSocket(sock);
        // Taken after the socket may have been closed for an unread body, so the hook learns
        // whether the next CONNECT needs a new connection.
        const int open = sock->fd != 0 && sock->savedError == TCPSOCKET_NO_ERROR;
        // The 1 tells the hook that this is the proxy's exchange and not the page's own. Without a
        // hook the first answer is final.
        const int step = httpMonitorExtensions.authNextStep != nullptr
                             ? httpMonitorExtensions.authNextStep(page, 1, atoi(status.code), open)
                             : HTTP_FETCH_DONE;
        if (step == HTTP_FETCH_DONE)
            break;
        // As with page requests, the eighth answer may still end the exchange, but asking for
        // another CONNECT after it fails the page.
        if (step == HTTP_FETCH_FAIL || round >= kMaxConnectRounds) {
            FailPage(page, -1, "Proxy authentication failed");
            return -1;
        }
        // Any other step repeats the CONNECT on the connection at hand. The hook hears of a new
        // connection before the next request is built, so the headers it adds can match it.
        if (step == HTTP_FETCH_RECONNECT) {
            if (!Reconnect(sock, page))
                return -1;
            if (httpMonitorExtensions.authReconnected != nullptr &&
                httpMonitorExtensions.authReconnected(page, 1) != 0) {
                FailPage(page, -1, "Proxy authentication failed");
                return -1;
            }
        }
    }

    // A 200 gets the reason "OK" whatever the proxy wrote, and another code without a reason gets
    // a standard text, so the message posted and shown for the page is never empty.
    const bool ok = strcmp(status.code, "200") == 0;
    if (ok)
        snprintf(status.reason, sizeof status.reason, "%s", "OK");
    else if (status.reason[0] == '\0')
        snprintf(status.reason, sizeof status.reason, "%s", "No message given");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Received version (%s), status code (%s) and status message (%s)",
                  host, status.version, status.code, status.reason);
    // Posted before the outcome is decided, so the main page shows the proxy's answer even when no
    // tunnel was opened.
    if (page->mainPage) {
        ReplaceFetchPageMetric(page, "version", status.version, PAGE_METRIC);
        ReplaceFetchPageMetric(page, "status", status.code, PAGE_METRIC);
        ReplaceFetchPageMetric(page, "message", status.reason, PAGE_METRIC);
    }
    // Otherwise a 502 from the proxy gives the page the status 502, and a code that atoi reads as
    // 0 gives -1.
    if (ok)
        return 0;
    // The page fails with the proxy's own answer.
    FailPage(page, atoi(status.code) > 0 ? atoi(status.code) : -1, status.reason);
    return -1;
}

// Returns 1 on success and 0 on failure, unlike proxyConnect, where 0 is success. The socket must
// already be connected to the page's connect host. On failure the page has its message and status
// and the socket is closed, so callers need not do either.
extern "C" int sslConnectPage(PageBlock *page, TCPsocket *sock, long double *handshakeTime)
{
    // Set before anything can fail, so an early return reads as not measured.
    if (handshakeTime != nullptr)
        *handshakeTime = -1.0L;
    const QueryNode *query = page->handle->query;

    // SSL goes to the page's own host (also its SNI name), through a tunnel
    // when the page goes through the proxy.
    char *host = nullptr;
    char *path = nullptr;
    int port = 0;
    // A local copy takes the scheme that fromURL writes, so parsing the URL again leaves the
    // page's own flag alone.
    int scheme = page->schemeFlag;
    if (fromURL(page->url, &host, &port, &path, &scheme) != 0 || host == nullptr) {
        // Both are freed, as either may have been filled in before the parsing failed.
        free(host);
        free(path);
        FailPage(page, -1, "fromURL failed");
        closePageSocket(sock);
        return 0;
    }
    // The tunnel has to stand before the handshake starts, because until then the other end of the
    // connection is the proxy and not the page's server.
    if (page->proxied && proxyConnect(sock, "CONNECT", page, host, port, path) != 0) {
        free(host);
        free(path);
        closePageSocket(sock);
        return 0;
    }

    SslCredentials credentials{};
    const bool withCredentials = httpBuild()->sslTokens != 0;
    // The client certificate settings are read from the query only in a build with SSL tokens;
    // otherwise the handshake is given no credentials at all.
    if (withCredentials) {
        credentials.certificateFile = query_node_get(query, HTTP_SLOT_SSL_CERT);
        credentials.keyFile = query_node_get(query, HTTP_SLOT_SSL_KEY);
        credentials.keyPassword = query_node_get(query, HTTP_SLOT_SSL_KEY_PASSWORD);
    }
    const char *timeout = query_node_get(query, QUERY_SLOT_TIMEOUT);
    long double handshake = -1.0L;
    // The time goes to a local first, because the caller may pass null, as the reconnect does, and
    // the metric below needs it all the same.
    const int rc = SSLsocketOpen(sock, host, port, timeout != nullptr ? atof(timeout) : 30.0,
                                 &handshake, withCredentials ? &credentials : nullptr);
    free(host);
    free(path);
    if (handshakeTime != nullptr)
        *handshakeTime = handshake;

    // Posted before the result is checked, so a failed handshake still shows its time if one was
    // taken. After a reconnect the new time replaces the earlier one.
    if (page->mainPage && handshake != -1.0L) {
        char text[64];
        snprintf(text, sizeof text, "%.5Lf", handshake);
        ReplaceFetchPageMetric(page, "sslHandshakeTime", text, PAGE_METRIC);
    }
    if (rc != 0) {
        FailPage(page, -1, "SSL handshake failed");
        closePageSocket(sock);
        return 0;
    }
    // Needs the finished handshake, as the certificate comes from the open SSL connection.
    if (page->mainPage)
        sslCertificateFacts(sock, PostFact, page);
    return 1;
}
