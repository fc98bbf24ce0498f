// fetchPage: one page from its URL into its block.
#include "HttpFetch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>

#include "HttpExtensions.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpTest.h"
#include "HttpSsl.h"
#include "HttpUrl.h"
#include "LumoSocketWait.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "PollDeadline.h"

using namespace lumo::http;

namespace {

// Most requests one page may take (authentication rounds).
constexpr int kMaxRequestRounds = 8;

// Marks a time that was never taken, as 0 is a possible measurement. It is compared exactly, so an
// unmeasured time must hold precisely this value; sslConnectPage reports a missing handshake time
// the same way.
constexpr long double kNotMeasured = -1.0L;

// Owns the texts that fromURL allocates and frees them on each return of FetchWithinPoll. The host
// and path used for connecting and sending may point into it, so it must outlive the request
// rounds.
struct Target {
    char *host = nullptr; // the page's own host
    char *path = nullptr;
    int port = 0;
    ~Target()
    {
        free(host);
        free(path);
    }
};

// Posts the time with five decimals, so 0.1234567 becomes "0.12346". A time that was not measured
// leaves no metric, rather than one of -1.
void PostTime(PageBlock *page, const char *name, long double seconds)
{
    if (seconds == kNotMeasured)
        return;
    char text[64];
    snprintf(text, sizeof text, "%.5Lf", seconds);
    ReplaceFetchPageMetric(page, name, text, PAGE_METRIC);
}

// Negative times are left out too, so the download time can't shrink.
void AddTime(PageBlock *page, long double seconds)
{
    if (seconds != kNotMeasured && seconds >= 0)
        page->downloadTime += seconds;
}

// A missing, zero, negative or non-numeric setting gives 30 seconds, because atof returns 0 for
// text it can't read. Fractions such as "2.5" are kept.
double QueryTimeout(const QueryNode *query)
{
    const char *text = query_node_get(query, QUERY_SLOT_TIMEOUT);
    const double timeout = text != nullptr ? atof(text) : 0.0;
    return timeout > 0 ? timeout : 30.0;
}

// Waits until the answer's first bytes are there: a plain socket that
// turns readable, or, over SSL, a record of application data (a TLS 1.3
// server's session tickets make the socket readable before it has
// answered). The wait is bounded by the socket's time limit and by the
// poll's bound. 0 ready; -2 time-out; -1 error.
int AnswerArrived(TCPsocket &sock)
{
    // This check has to come before the poll: bytes already in the buffer no longer make the
    // socket readable, so polling could wait for data that has already arrived.
    if (sock.bufferCount > 0)
        return 0; // bytes already read but not yet taken
    if (sock.ssl != nullptr)
        return SSLsocketWaitForData(&sock);
    if (sock.fd <= 0) {
        errno = EBADF;
        return -1;
    }
    const int limitMs = lumosocket::limitToMilliseconds(sock.timeout);
    // The wait is the shorter of the two limits: with 30000 ms for the socket and 5000 ms left in
    // the poll it is 5000. With nothing left, the poll call is skipped and the case is handled as
    // a time-out.
    const int boundMs = WithinPollDeadline(limitMs);
    const int ready = boundMs > 0 ? lumosocket::pollFor(sock.fd, POLLIN, boundMs) : 0;
    if (ready == 0) {
        // An unchanged limit means that the socket's own time ran out. Otherwise the poll's bound
        // cut the wait, and fetchPage replaces the page's message with that cause.
        if (boundMs == limitMs)
            LumoZepMsgLog(LumoZepMSG_INFO, "Timeout reached while selecting socket %d for reading", sock.fd);
        else
            PollDeadlinePassed();
        errno = ETIMEDOUT;
        return -2;
    }
    // POLLNVAL means the descriptor is not open; poll itself succeeded then and set no errno, so
    // EBADF is used. A hang-up or socket error counts as ready and shows up in the read that
    // follows.
    if (ready < 0 || (ready & POLLNVAL) != 0) {
        const int error = ready < 0 ? errno : EBADF;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to select open socket %d for reading - %s", sock.fd,
                      lumosocket::errorText(error).c_str());
        // Set again because logging may have changed errno since the poll.
        errno = error;
        return -1;
    }
    return 0;
}

// Waits for the answer; false with the page failed (the socket is closed).
bool WaitForAnswer(TCPsocket &sock, PageBlock *page)
{
    const int rc = AnswerArrived(sock);
    if (rc == 0)
        return true;
    setPageMessage(page, rc == -2 ? "Timed out wating to read" : "Connection closed by foreign host");
    // The status keeps the kind of failure: -2 for a time-out, -1 for an error.
    page->status = rc;
    closePageSocket(&sock);
    return false;
}

// A new connection to the same place after the hooks asked for one; for an
// https page the handshake again (with a new tunnel through the proxy).
bool Reconnect(TCPsocket &sock, PageBlock *page)
{
    closePageSocket(&sock);
    const QueryNode *query = page->handle->query;
    errno = 0;
    // No times are taken here, so the lookup and connect times of the page remain those of its
    // first connection.
    const int rc = TCPsocketOpen(&sock, page->connectHost, page->connectPort, QueryTimeout(query),
                                 nullptr, nullptr, query_node_get(query, HTTP_SLOT_LOCAL_ADDRESS));
    if (connectFailed(rc, page, page->connectHost, errno) != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Failed to re-open NTLM connection stream successfully.");
        return false;
    }
    // The bound belongs to the socket just opened, so it has to be set again after each connect.
    usePollBoundReads(&sock);
    if (page->schemeFlag == 1 && !sslConnectPage(page, &sock, nullptr)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to re-open NTLM-SSL connection");
        return false;
    }
    // The 0 stands for the page's own request exchange; the CONNECT exchange passes 1 to the same
    // hook. It is called only once the connection, with its handshake for https, is ready for use.
    if (httpMonitorExtensions.authReconnected != nullptr &&
        httpMonitorExtensions.authReconnected(page, 0) != 0) {
        setPageMessage(page, "Authentication failed");
        page->status = -1;
        closePageSocket(&sock);
        return false;
    }
    return true;
}

// Runs on every way out after authStartPage was called, also when that hook failed, so that the
// hooks can end what they began. A page that fails to connect never reaches it.
void EndPage(PageBlock *page)
{
    if (httpMonitorExtensions.authEndPage != nullptr)
        httpMonitorExtensions.authEndPage(page);
}

// Reached only at the end of the request rounds, not after the earlier failures. Any property
// value other than 1 leaves the URL cached.
void ForgetUrlWhenAllowed(PageBlock *page)
{
    int allow = 0;
    if (LumoZepPropGetValue("AllowDuplicateDownload", &allow) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Couldn't get value for AllowDuplicateDownload property, assuming 0");
        allow = 0;
    }
    if (allow == 1)
        UncacheFetchPage(page);
}

void FetchWithinPoll(PageBlock *page);

} // namespace

// The page within its poll's bound: a fetch that the bound cut short (or
// that starts after it) fails with the bound as its cause.
extern "C" void fetchPage(PageBlock *page)
{
    if (page == nullptr || page->handle == nullptr)
        return;
    // Has to stay in scope until PollDeadlineCut has been asked below, since the fetch and that
    // question both depend on this poll's bound.
    PollDeadlineScope bound(PollDeadlineOf(page->handle));
    if (!PollDeadlinePassed())
        FetchWithinPoll(page);
    // Comes after the fetch so that it overwrites the message and status left by whichever step
    // was cut short, such as a plain time-out with -2.
    if (PollDeadlineCut()) {
        const std::string message = PollBoundMessage(page->handle->query);
        LumoZepMsgLog(LumoZepMSG_INFO, "%s: %s", page->connectHost != nullptr ? page->connectHost : "",
                      message.c_str());
        setPageMessage(page, message.c_str());
        page->status = -1;
    }
}

namespace {

void FetchWithinPoll(PageBlock *page)
{
    const QueryNode *query = page->handle->query;

    Target target;
    // fromURL also sets the page's scheme flag, and a value of 1 later selects the handshake. The
    // host is checked separately, as the rest of the fetch can't do without one.
    if (page->url == nullptr ||
        fromURL(page->url, &target.host, &target.port, &target.path, &page->schemeFlag) != 0 ||
        target.host == nullptr) {
        page->status = -1;
        setPageMessage(page, "Couldn't get correct URL");
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't get correct URL");
        return;
    }

    // Where to connect and what to ask for: a page through the proxy asks
    // the proxy for the whole URL (plain http) or tunnels to its server.
    const char *connectHost = target.host;
    int connectPort = target.port;
    const char *requestTarget = target.path;
    if (page->proxied) {
        connectHost = query_node_get(query, HTTP_SLOT_PROXY_SERVER);
        const char *proxyPort = query_node_get(query, HTTP_SLOT_PROXY_PORT);
        connectPort = proxyPort != nullptr ? atoi(proxyPort) : 0;
        if (page->schemeFlag != 1)
            requestTarget = page->url;
    }
    // A host left from an earlier fetch is freed first. A missing proxy server becomes an empty
    // host, so a null copy can only mean that memory ran out. Reconnect later uses this stored
    // host and port.
    free(page->connectHost);
    page->connectHost = strdup(connectHost != nullptr ? connectHost : "");
    page->connectPort = connectPort;
    if (page->connectHost == nullptr) {
        page->status = -1;
        setPageMessage(page, "Out of memory");
        return;
    }

    TCPsocket sock;
    TCPsocketClear(&sock);
    long double lookupTime = kNotMeasured;
    long double connectTime = kNotMeasured;
    errno = 0;
    const int opened = TCPsocketOpen(&sock, page->connectHost, connectPort, QueryTimeout(query), &lookupTime,
                                     &connectTime, query_node_get(query, HTTP_SLOT_LOCAL_ADDRESS));
    // Saved at once, because posting the times below may change errno before connectFailed turns
    // it into a message.
    const int connectError = errno;
    // Posted before the result is checked, so a failed connect still shows the times that were
    // measured.
    if (page->mainPage) {
        PostTime(page, "lookupTime", lookupTime);
        PostTime(page, "connectTime", connectTime);
    }
    if (connectFailed(opened, page, page->connectHost, connectError) != 0)
        return;
    usePollBoundReads(&sock);

    // Has to come before the handshake, because sslConnectPage may run a CONNECT exchange through
    // the proxy, which uses the authentication hooks too.
    if (httpMonitorExtensions.authStartPage != nullptr && httpMonitorExtensions.authStartPage(page) != 0) {
        page->status = -1;
        setPageMessage(page, "Failed to add authentication headers to request");
        closePageSocket(&sock);
        EndPage(page);
        return;
    }

    long double handshakeTime = kNotMeasured;
    if (page->schemeFlag == 1) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Opening SSL connection.....");
        // On failure sslConnectPage has already closed the socket and set the page's message and
        // status, so only the hooks remain to be ended.
        if (!sslConnectPage(page, &sock, &handshakeTime)) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "SSL connection to %s:%d failed", target.host, target.port);
            EndPage(page);
            return;
        }
    }

    // Taken once, after the handshake and before the first request. The response time therefore
    // spans all rounds: with answers at 0.2 s and 0.5 s it ends as 0.5, with any reconnect in
    // between included.
    const long double t0 = currentTimeSeconds();
    long double responseTime = kNotMeasured;
    int result = -1;
    for (int round = 1;; ++round) {
        if (sendRequest(&sock, page->connectHost, requestTarget, page) < 0) {
            closePageSocket(&sock);
            EndPage(page);
            return;
        }
        if (!WaitForAnswer(sock, page)) {
            EndPage(page);
            return;
        }
        const long double t1 = currentTimeSeconds();
        if (t0 >= 0 && t1 >= 0)
            responseTime = t1 - t0;
        result = receiveResponse(&sock, page);
        // A failed response ends the rounds without asking the hook. Without a hook, the first
        // answer is final.
        if (result == -1 || httpMonitorExtensions.authNextStep == nullptr)
            break;
        // Tells the hook whether this connection can still carry another request; if not, it may
        // ask for a new one.
        const int open = sock.fd != 0 && sock.savedError == TCPSOCKET_NO_ERROR;
        const int step = httpMonitorExtensions.authNextStep(page, 0, result, open);
        if (step == HTTP_FETCH_DONE)
            break;
        // The eighth answer may still end the exchange as done, but a wish for a ninth request
        // fails the page.
        if (step == HTTP_FETCH_FAIL || round >= kMaxRequestRounds) {
            setPageMessage(page, "Authentication failed");
            page->status = -1;
            result = -1;
            break;
        }
        // Any step other than done, fail or reconnect sends the request again on the same
        // connection.
        if (step == HTTP_FETCH_RECONNECT && !Reconnect(sock, page)) {
            result = -1;
            break;
        }
    }

    // On failure a status that is already negative is kept, as it says more than -1 does. A status
    // of 0 or above would look like an answer, so it becomes -1.
    if (result != -1)
        page->status = result;
    else if (page->status >= 0)
        page->status = -1;
    // The main page reports each time as its own metric, while other pages sum theirs into the
    // download time. The main page's handshake time is missing here because sslConnectPage has
    // already posted it.
    if (page->mainPage) {
        PostTime(page, "responseTime", responseTime);
    } else {
        AddTime(page, responseTime);
        AddTime(page, connectTime);
        AddTime(page, lookupTime);
        if (page->schemeFlag == 1)
            AddTime(page, handshakeTime);
    }
    closePageSocket(&sock);
    EndPage(page);
    ForgetUrlWhenAllowed(page);
}

} // namespace
