/*
 * The HTTP monitor's page records, shared by the test, the page fetch, the
 * request builder, the response reader, the page pool and HTML discovery.
 *
 * One poll fetches its pages through a small pool of worker threads: every
 * page (the main page, a form target, a redirect target, a linked object) is
 * one PageBlock, queued on the poll's FetchPageHandle. A worker fetches the
 * page into the block's result fields; the test collects the finished blocks.
 *
 * This header also holds:
 *   - the slot numbers of the HTTP view of the query node (httpQuery);
 *   - the discovered form (HtmlForm) and the tag scanner's state;
 *   - the page pool's calls, implemented by the pool;
 *   - the extension points (HttpPageExtensions) through which the request
 *     builder and the response reader reach authentication, cookies, HTML
 *     discovery, transaction-mode dynamic pairs and saved pages. An empty
 *     hook means "nothing to do".
 *
 * All texts in these records are malloc'd and owned by the record that holds
 * them; FreeFetchPage frees a block with everything it owns.
 */
#ifndef LUMO_HTTP_PAGE_H
#define LUMO_HTTP_PAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "HashTable.h"
#include "List.h"
#include "LumoDmr.h"
#include "LumoSocket.h"
#include "LumoUtil.h"
#include "QueryNode.h"
#include "RegexpCollection.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The HTTP view of the query node (httpQuery) ----
 * Text slots written by the query parser. The name-value tokens start at the
 * node's first_nvp slot (48 in the HTTPS build, 45 in the HTTP build) and
 * QUERY_SLOT_NVP_COUNT holds their number. */
enum HttpQuerySlot {
    HTTP_SLOT_PORT = 27,
    HTTP_SLOT_PAGE = 28,             /* absolute URL for a proxied query */
    HTTP_SLOT_COMMAND = 29,          /* HEAD, GET, GETALL or POST as written */
    HTTP_SLOT_AUTH_TYPE = 30,
    HTTP_SLOT_DOMAIN = 31,
    HTTP_SLOT_USER = 32,
    HTTP_SLOT_PASSWORD = 33,
    HTTP_SLOT_FORM_NAME = 34,
    HTTP_SLOT_LOCAL_ADDRESS = 35,
    HTTP_SLOT_PROXY_CACHE = 36,      /* "true": no-cache headers for plain http */
    HTTP_SLOT_PROXY = 37,            /* "true" or "false" */
    HTTP_SLOT_PROXY_SERVER = 38,
    HTTP_SLOT_PROXY_PORT = 39,
    HTTP_SLOT_PROXY_AUTH_TYPE = 40,
    HTTP_SLOT_PROXY_DOMAIN = 41,
    HTTP_SLOT_PROXY_USER = 42,
    HTTP_SLOT_PROXY_PASSWORD = 43,
    HTTP_SLOT_PROXY_BASIC = 44,      /* "Proxy-Authorization: Basic ...\r\n" or "" */
    HTTP_SLOT_SSL_CERT = 45,         /* HTTPS build only */
    HTTP_SLOT_SSL_KEY = 46,
    HTTP_SLOT_SSL_KEY_PASSWORD = 47
};

/* ---- Page metrics ---- */

/* Kinds of a page metric: 0 a page metric; 1 the server name and 2 the last
 * modification, each posted once per poll. */
enum PageMetricKind {
    PAGE_METRIC = 0,
    PAGE_METRIC_SERVER = 1,
    PAGE_METRIC_LAST_MODIFIED = 2
};

/* One result of a page; a container-list item (ListAlloc). */
typedef struct PageMetric {
    char *name;   /* owned */
    char *value;  /* owned; "NULL" when none was given */
    int kind;     /* PageMetricKind */
} PageMetric;

/* ---- Discovered form ---- */

/* At most this many fields of a form are taken. */
#define HTML_FORM_MAX_FIELDS 128

/* The form found on a form-discovery page; owned by its page block until the
 * test moves it to the POST page; freed with freeForm (HttpResponse.h). */
typedef struct HtmlForm {
    int processed;                              /* 1 once a FORM tag was accepted */
    char *name;                                 /* NAME of the accepted form, or null */
    char *action;                               /* ACTION, or a copy of the page's path */
    int fieldCount;                             /* fields taken, 0..HTML_FORM_MAX_FIELDS */
    char *fieldNames[HTML_FORM_MAX_FIELDS];     /* as found in the page (not encoded) */
    char *fieldValues[HTML_FORM_MAX_FIELDS];    /* as found in the page, or null */
} HtmlForm;

/* The tag scanner's flags; they carry from one body line to the next within
 * one response and start clear for every response. */
typedef struct HtmlScanState {
    int insideTag;
    int insideComment;
    int insideScript;
    int insideForm;
} HtmlScanState;

/* ---- Page block ---- */

/* Page types. */
enum PageType {
    PAGE_HEAD = 0,           /* any command other than the three below */
    PAGE_FORM_DISCOVERY = 1, /* GET that looks for the form to post */
    PAGE_POST = 2,
    PAGE_GETALL = 3,         /* the page and everything it links */
    PAGE_GET = 4
};

/* Which NTLM leg is in progress. */
enum NtlmLeg {
    NTLM_LEG_SERVER = 0,
    NTLM_LEG_PROXY = 1
};

typedef struct FetchPageHandle FetchPageHandle;
typedef struct FetchPageControlBlock FetchPageControlBlock;
/* The NTLM record of a page; owned and defined by the authentication code. */
struct NtlmConnection;

/* One page of a poll; a container-list item (ListAlloc), all fields zero at
 * allocation except where AllocFetchPage says otherwise. */
typedef struct PageBlock {
    FetchPageHandle *handle;     /* the poll it belongs to */
    char *url;                   /* absolute URL, owned */
    char *baseHref;              /* BASE href of the page, owned, or null */
    int mainPage;                /* 1 for the poll's main page */
    int pageNumber;              /* 1, 2, ... in queueing order */
    int workerIndex;             /* 1-based worker slot that fetched it; 0 none */
    int pageType;                /* PageType */
    HtmlForm *form;              /* owned, or null */
    List metrics;                /* PageMetric items */
    long double downloadTime;    /* seconds, accumulated from measured times only */
    int64_t byteCount;           /* bytes read for this page */
    int status;                  /* -1 at allocation; the numeric status or an error */
    char *message;               /* owned, or null */
    int schemeFlag;              /* -1 at allocation; 0 http; 1 https */
    int postBodySent;            /* 1 once a POST body was about to be written */
    int connectPort;             /* where the fetch connects (valid during it) */
    char *connectHost;
    int64_t contentLength;       /* -1 not given; 0 nothing more to read; else bytes expected */
    struct NtlmConnection *ntlm; /* owned by the authentication code, or null */
    int ntlmHeaderSent;          /* an NTLM header went out on this connection */
    int proxied;                 /* fetched through the configured proxy */
    int ntlmLeg;                 /* NtlmLeg in progress */
} PageBlock;

/* One per poll. */
struct FetchPageHandle {
    QueryNode *query;
    RegexpCollection *regexps;   /* the query's collection, or null */
    int allDecided;              /* 1 once every expression is decided; atomic access */
    uint32_t checksum;           /* content checksum of the poll; atomic access */
    LumoMutex contentLock;       /* serialises matching on `regexps`; null: no locking */
    FetchPageControlBlock *control;
    long double started;         /* monotonic seconds at InitFetchPage: the poll's fetches end
                                  * once it has run as long as its poll interval */
};

/* The pool of one handle. */
struct FetchPageControlBlock {
    int pending;                 /* pages queued and not yet collected */
    List input;                  /* PageBlock items waiting for a worker */
    List output;                 /* finished PageBlock items */
    HashTable cache;             /* URL texts queued in this poll */
    LumoThread *threadIds;       /* one per slot; 0 = free */
    PageBlock **busy;            /* one per slot; null = not busy */
    int slotCount;
    int pageCounter;
    int pageLimit;
    LumoMutex lock;              /* guards everything in this block */
    LumoSemaphore inputAvailable;
    LumoSemaphore outputAvailable;
    int shutdown;
    void (*worker)(PageBlock *page);
};

/* ---- The page pool (implemented by the pool) ---- */

FetchPageHandle *InitFetchPage(void (*worker)(PageBlock *page), RegexpCollection *regexps,
                               int pageLimit, int slotCount);
/* A new block of `handle` with status -1, scheme flag -1, an empty metric
 * list and contentLength -1; null when memory runs out. */
PageBlock *AllocFetchPage(FetchPageHandle *handle);
/* Appends a copy of {name, value, kind} to the page's metrics (value null:
 * "NULL"). */
void FetchPageMetric(PageBlock *page, const char *name, const char *value, int kind);
/* Removes the first metric with the same name and kind, then appends. */
void ReplaceFetchPageMetric(PageBlock *page, const char *name, const char *value, int kind);
void FreeFetchPageMetric(PageMetric *metric);
/* Queues a page at the tail (head 0) or head (head 1) of the input queue,
 * reports it at once as failed, or drops a URL already fetched; the pool
 * takes the block over in every case. */
void AddFetchPage(PageBlock *page, int head);
PageBlock *GetFetchPageResult(FetchPageHandle *handle);
int FetchPageCountThreads(FetchPageControlBlock *control, int *busy, int *firstFree);
/* "POST" for type 2, "GET" for types 1, 3 and 4, and for type 0 the query's
 * command text ("GET" when empty). The text is not a copy. */
const char *FetchPageMethod(PageBlock *page);
void FreeFetchPage(PageBlock *page);
void UncacheFetchPage(PageBlock *page);
void ShutdownFetchPage(FetchPageHandle *handle);

/* ---- Extension points ----
 * Each hook may be null, which means "nothing to do" (for the bool-like
 * hooks: "no"). Start-up fills them before any test runs; they are read
 * without locking afterwards. Every text a hook returns is malloc'd and
 * becomes the caller's.
 */

/* Receives one resolved dynamic form pair (name and value, not encoded). */
typedef void (*HttpFormPairSink)(void *context, const char *name, const char *value);

typedef struct HttpPageExtensions {
    /* -- Authentication -- */
    /* 1 when the server's or the proxy's authentication type is NTLM (the
     * request line then says HTTP/1.1). */
    int (*ntlmConfigured)(PageBlock *page);
    /* 1 while the NTLM exchange of the leg in progress is not done. */
    int (*ntlmPending)(PageBlock *page);
    /* Drops the page's NTLM exchange (an exchange still pending when a
     * response header ends without a challenge is cancelled). */
    void (*ntlmCleanup)(PageBlock *page);
    /* One response header line that may be an authentication challenge,
     * with the response's status code: 0 not one (read on); 1 taken, the
     * response ends here and its status code is the result; -1 refused,
     * the page fails with status -1. May reconnect `sock`. */
    int (*checkChallenge)(PageBlock *page, TCPsocket *sock, const char *statusCode, const char *line);
    /* Appends complete authentication header lines ("...\r\n") to *request;
     * 0 or -1. */
    int (*addAuthHeaders)(PageBlock *page, struct growstring **request);

    /* -- Cookies -- */
    /* Stores a "Set-Cookie:" or manual "Cookie:" line under `key` for the
     * host and path it was received for. */
    int (*addCookie)(const char *key, const char *line, const char *host, const char *path);
    /* Writes "Cookie: ..." (no line end) into out (size bytes) for a request
     * to host and path; secure is 1 for an https request. 0 when out holds
     * a header, 1 when no cookie applies. */
    int (*getCookieHeader)(const char *key, const char *host, const char *path, int secure,
                           char *out, size_t size);

    /* -- HTML discovery -- */
    /* Scans one body line of a page of type 1, 2 or 3; host, port and path
     * are those of the page being read. */
    void (*scanHtmlLine)(PageBlock *page, HtmlScanState *state, char *line, const char *host,
                         int port, const char *path);

    /* -- Transaction-mode dynamic pairs (only called in transaction mode) -- */
    /* Capture of the query's DynName values over one response: a context,
     * or null when there is nothing to capture. */
    void *(*dynamicCaptureStart)(PageBlock *page);
    void (*dynamicCaptureLine)(void *capture, const char *line);
    /* Ends the capture and frees the context: the captured pairs as one
     * text, or null. */
    char *(*dynamicCaptureFinish)(void *capture);
    /* The request target with the query's DynNVP pairs added: 0 no pairs
     * (*rebuilt untouched), 1 *rebuilt is the new target, -1 failure. */
    int (*dynamicRequestTarget)(PageBlock *page, const char *target, char **rebuilt);
    /* Resolves the DynNVP tokens collected for a POST body and hands every
     * resolved pair to sink; 0 or -1. */
    int (*dynamicFormPairs)(PageBlock *page, const char *const *tokens, int count,
                            HttpFormPairSink sink, void *context);

    /* -- Saved pages -- */
    /* Opens the file that keeps a copy of this response, or null (saving
     * off for this response). Closed by the reader with fclose. */
    FILE *(*openSaveFile)(PageBlock *page, const char *host, const char *path, int port);
} HttpPageExtensions;

/* The process-wide extension points; all hooks null until start-up fills
 * them. */
extern HttpPageExtensions httpPageExtensions;

#ifdef __cplusplus
}
#endif
#endif
