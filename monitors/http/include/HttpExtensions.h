/*
 * The one place where the HTTP monitor reaches the features that are added
 * on top of the page fetch: HTML link and form discovery, Basic and NTLM
 * authentication, the cookie jar, transaction-mode dynamic pairs and saved
 * pages.
 *
 * Everything goes through two records of hooks:
 *   httpPageExtensions     (HttpPage.h) the per-line hooks that the request
 *                          builder and the response reader call (headers,
 *                          challenges, cookies, the HTML scan, dynamic
 *                          pairs, the saved page);
 *   httpMonitorExtensions  (below) the hooks of the monitor's start-up and
 *                          cleanup, and of the page fetch's request loop:
 *                          what to do after each response of a page (send
 *                          again, reconnect, fail, done) and the headers
 *                          and challenges of a proxy's CONNECT exchange.
 * A null hook means "nothing to do", so with every hook null the monitor
 * fetches pages without any of those features: one request per page, no
 * authentication headers, no cookies.
 *
 * httpInstallExtensions fills both records; it is the only function the
 * features replace. Start-up calls it once, before any test runs; the
 * records are read without locking afterwards.
 */
#ifndef LUMO_HTTP_EXTENSIONS_H
#define LUMO_HTTP_EXTENSIONS_H

#include "HttpPage.h"
#include "LumoDmr.h"
#include "LumoUtil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Guards the cookie jar. Created by start-up before the features' start,
 * destroyed by cleanup after their stop; null outside that time. */
extern LumoMutex cookie_lock;

/* What the page fetch does after a response (authNextStep). */
enum HttpFetchStep {
    HTTP_FETCH_DONE = 0,      /* the response stands */
    HTTP_FETCH_RESEND = 1,    /* send the request again on the same connection */
    HTTP_FETCH_RECONNECT = 2, /* close, connect again to the same place (for an
                                 https page through the proxy: a new CONNECT
                                 tunnel and a new handshake), authReconnected,
                                 then send again */
    HTTP_FETCH_FAIL = -1      /* the page fails with status -1 */
};

typedef struct HttpMonitorExtensions {
    /* -- The process -- */
    /* After the command line was read, with cookie_lock made: creates the
     * cookie jar and whatever else the features keep for the process.
     * 0, or non-zero to stop start-up (exit status 1). */
    int (*start)(void);
    /* At cleanup, before cookie_lock is destroyed; frees what start made. */
    void (*stop)(void);

    /* -- The requests of one page --
     * `connectRequest` is 1 for the CONNECT request of a proxy tunnel and 0
     * for the page's own request. */
    /* After the page's first TCP connect. 0, or -1 to fail the page. */
    int (*authStartPage)(PageBlock *page);
    /* Appends the header lines of a CONNECT request ("...\r\n") to
     * *request. 0, or -1 to fail the page. */
    int (*addConnectAuthHeaders)(PageBlock *page, struct growstring **request);
    /* One header line of a CONNECT answer with its status code: 0 not a
     * challenge, 1 a challenge was taken, -1 refused (the page fails). */
    int (*checkConnectChallenge)(PageBlock *page, const char *statusCode, const char *line);
    /* After every response: `result` is the response's status (or -1),
     * `connectionOpen` 1 while the connection can carry another request.
     * Returns an HttpFetchStep. */
    int (*authNextStep)(PageBlock *page, int connectRequest, int result, int connectionOpen);
    /* After a reconnect that authNextStep asked for is complete (for an
     * https page through the proxy: after the new tunnel's handshake).
     * 0, or -1 to fail the page. */
    int (*authReconnected)(PageBlock *page, int connectRequest);
    /* At the end of the page's fetch: drops what the page kept. */
    void (*authEndPage)(PageBlock *page);
} HttpMonitorExtensions;

extern HttpMonitorExtensions httpMonitorExtensions;

/*
 * httpInstallExtensions - fills httpPageExtensions and
 * httpMonitorExtensions with the features' hooks. This version installs
 * none: every hook stays null.
 */
void httpInstallExtensions(void);

/* httpInstallAuthExtensions - fills the authentication hooks of both records
 * (Basic and NTLM, HttpAuth.h); httpInstallExtensions calls it. */
void httpInstallAuthExtensions(void);

#ifdef __cplusplus
}
#endif
#endif
