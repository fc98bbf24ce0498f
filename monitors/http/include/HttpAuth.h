/*
 * Authentication of the HTTP monitor: Basic and NTLM (v1, v1 with extended
 * session security, v2) to the web server, to the proxy, or to both.
 *
 * Basic adds a fixed header to every request. NTLM is a short exchange of
 * type-1 (negotiate), type-2 (challenge) and type-3 (authenticate) messages
 * on one kept-alive connection per page; the page fetch sends the requests
 * and reads the responses, and this code keeps the per-page state, builds
 * the headers, takes the challenges and says what the fetch does next.
 *
 * The page block holds one NtlmConnection (PageBlock.ntlm). The calls below
 * see the page through an HttpAuthPage: a small view that points at the
 * page's NTLM fields (ntlm, ntlmLeg, ntlmHeaderSent) and carries the query's
 * credentials and the page's routing facts. Build it on the stack for each
 * call; it owns nothing.
 *
 * How the page fetch drives one page (every request of the page, and every
 * CONNECT request of its tunnel, goes through the same steps):
 *
 *   ntlmStartPage(&view);                       // after the TCP connect
 *   for (;;) {
 *       route = httpAuthRoute(proxied, https, isConnect);
 *       addAuthHeaders(&view, route, &request); // after the request line
 *       ... write the request, read the status line ...
 *       for each header line:
 *           c = ntlmTakeChallenge(&view, route, statusCode, line);
 *           c == NTLM_CHALLENGE_TAKEN:   stop reading headers; skip the rest
 *                                        of the response (headers + body);
 *           c == NTLM_CHALLENGE_REFUSED: the page ends with status -1;
 *       step = ntlmNextStep(&view, route, connectionOpen);
 *       NTLM_STEP_DONE:      the response stands, leave the loop;
 *       NTLM_STEP_RESEND:    send the request again on this connection;
 *       NTLM_STEP_RECONNECT: close, open a new TCP connection to the same
 *                            place (for a proxied https page request: a new
 *                            CONNECT tunnel, which authenticates to the proxy
 *                            through this same loop, and a new TLS
 *                            handshake), ntlmReconnected(&view, route),
 *                            resend;
 *       NTLM_STEP_FAIL:      the page ends with status -1.
 *   }
 *   ntlmConnectionFree(page->ntlm); page->ntlm = NULL;   // end of the fetch
 *
 * Credentials go only to the party they are for: the route of a request
 * decides which headers it may carry and which challenges are taken from
 * its answer (see HttpAuthRoute).
 *
 * No password, credential, header value or NTLM message is ever written to
 * the message log. The NTLM client nonce comes from OpenSSL's RAND_bytes.
 * Everything here is used by the one fetch worker that owns the page; the
 * calls keep no other state and are safe from any thread.
 */
#ifndef LUMO_HTTP_AUTH_H
#define LUMO_HTTP_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include "LumoUtil.h" /* struct growstring */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Configuration ---- */

/* Authentication types. */
enum HttpAuthType {
    HTTP_AUTH_NONE = 0,
    HTTP_AUTH_BASIC = 1,
    HTTP_AUTH_NTLM = 2
};

/* The two parties; the same numbers as the page block's NtlmLeg. */
enum HttpAuthLeg {
    HTTP_AUTH_LEG_SERVER = 0,
    HTTP_AUTH_LEG_PROXY = 1
};

/* The credentials of one party as the query holds them (texts not copied;
 * any may be null, which counts as empty). */
typedef struct HttpAuthParty {
    const char *type;      /* "basic", "ntlmv1", "ntlmv2" (by prefix, any case) */
    const char *domain;
    const char *user;
    const char *password;
} HttpAuthParty;

typedef struct HttpAuthConfig {
    HttpAuthParty server;
    HttpAuthParty proxy;
} HttpAuthConfig;

/*
 * httpAuthTypeOf - the type of an authentication type text, compared by
 * prefix with letter case ignored: "basic" -> HTTP_AUTH_BASIC; "ntlmv1" or
 * "ntlmv2" -> HTTP_AUTH_NTLM; anything else (also null, "" or a bare
 * "ntlm") -> HTTP_AUTH_NONE.
 */
int httpAuthTypeOf(const char *typeText);
/* authType - the type of `leg` (HttpAuthLeg) of `config`. */
int authType(const HttpAuthConfig *config, int leg);
/* authTypeV2 - 1 when the type of `leg` begins with "ntlmv2" (any case). */
int authTypeV2(const HttpAuthConfig *config, int leg);

/* ---- Routes ---- */

/*
 * Where a request goes, which decides the credentials it may carry and the
 * challenges taken from its answer:
 *   DIRECT         to the origin server (plain or TLS): server credentials.
 *   PROXY_FORWARD  a plain http request handed to the proxy to forward:
 *                  proxy credentials (for the proxy) and server credentials
 *                  (forwarded to the origin).
 *   PROXY_CONNECT  the CONNECT request that opens a tunnel: proxy
 *                  credentials only, never the server's.
 *   TUNNEL         a request inside the TLS tunnel through the proxy: server
 *                  credentials only, never the proxy's.
 */
enum HttpAuthRoute {
    HTTP_ROUTE_DIRECT = 0,
    HTTP_ROUTE_PROXY_FORWARD = 1,
    HTTP_ROUTE_PROXY_CONNECT = 2,
    HTTP_ROUTE_TUNNEL = 3
};

/* httpAuthRoute - the route of a request: `connectRequest` 1 for the CONNECT
 * request of a tunnel. */
int httpAuthRoute(int proxied, int https, int connectRequest);
/* httpAuthRouteCarries - 1 when a request on `route` may carry the
 * credentials of `leg` (HttpAuthLeg), and its answer hold that party's
 * challenges. */
int httpAuthRouteCarries(int route, int leg);

/* ---- Basic ---- */

/* base64Length - room for the base64 of n bytes with its NUL:
 * n / 3 * 4 + 5 (integer division). */
size_t base64Length(size_t n);

/*
 * basicCredentials - writes the base64 of "user:password" into `out` (size
 * `outSize`, NUL-terminated). Basic does not use the domain.
 * Returns 0, or -1 for a null argument, when `out` is too small, or when
 * memory runs out. Nothing is logged.
 */
int basicCredentials(const char *user, const char *password, char *out, size_t outSize);

/*
 * addBasicAuthHeader - when the type of `leg` is Basic and its user name is
 * not empty, appends "Authorization: Basic <base64>\r\n" (server) or
 * "Proxy-Authorization: Basic <base64>\r\n" (proxy) to *request. Nothing
 * otherwise. Returns 0, or -1 when the credential or the text cannot be
 * made (Error "Failed to create temporary space for authentication - Out of
 * memory" and the internal alert "Out of memory.", severity 4).
 */
int addBasicAuthHeader(const HttpAuthConfig *config, struct growstring **request, int leg);

/* ---- NTLM records ---- */

/* States of one leg. */
enum NtlmLegState {
    NTLM_STATE_NONE = 0,       /* no challenge yet */
    NTLM_STATE_TYPE1_DUE = 1,  /* the server asked for NTLM: the next request carries type-1 */
    NTLM_STATE_TYPE2 = 2,      /* the type-2 challenge arrived: the next request carries type-3 */
    NTLM_STATE_TYPE3 = 3       /* the type-3 message was built: the leg is done */
};

/* One leg's exchange. */
typedef struct NtlmState {
    int state;                 /* NtlmLegState */
    unsigned char v2;          /* 1: NTLMv2 responses */
    unsigned char *type2;      /* the last type-2 message as received, owned, or null */
    size_t type2Length;
} NtlmState;

/* The exchange in progress; exists from ntlmInit to ntlmCleanup. */
typedef struct NtlmExchange {
    int serverDone;            /* set when the leg's type-3 was built, or by cleanup */
    int proxyDone;
    const char *error;         /* the engine's last error (a fixed text), or null */
} NtlmExchange;

/*
 * NtlmConnection - the NTLM record of one page (PageBlock.ntlm): made by
 * ntlmInit when the page has none, freed by ntlmConnectionFree. All texts
 * are owned; the passwords are wiped when freed.
 */
typedef struct NtlmConnection {
    NtlmExchange *exchange;    /* null outside an exchange */
    char *hostName;            /* the page's host */
    char *user;                /* server leg: "domain\user" when a domain is set, else the user */
    char *password;
    char *proxyUser;           /* the same for the proxy leg */
    char *proxyPassword;
    char *authHeader;          /* "Authorization: NTLM ...\r\n", built by ntlmOutput */
    char *proxyAuthHeader;     /* "Proxy-Authorization: NTLM ...\r\n" */
    NtlmState server;
    NtlmState proxy;
    int resumeServerLeg;       /* 1: the server leg's type-1 waits for a rebuilt tunnel */
    int challengeTaken;        /* 1: a challenge was taken from the latest response */
} NtlmConnection;

/* ntlmConnectionFree - frees a page's record with everything it owns and
 * wipes its secrets; null is allowed. */
void ntlmConnectionFree(NtlmConnection *connection);

/* ---- The page view ---- */

/* What the NTLM calls see of a page. The pointers point into the page block
 * (or any caller's storage) and must stay valid during the call. */
typedef struct HttpAuthPage {
    const HttpAuthConfig *config; /* the query's credentials */
    const char *host;             /* the page's host (the origin server) */
    int proxied;                  /* 1: fetched through the configured proxy */
    int https;                    /* 1: an https page */
    NtlmConnection **ntlm;        /* PageBlock.ntlm */
    int *leg;                     /* PageBlock.ntlmLeg: HttpAuthLeg in progress */
    int *headerSent;              /* PageBlock.ntlmHeaderSent: an NTLM header went out on this connection */
} HttpAuthPage;

/* ---- NTLM, per page ---- */

/* ntlmConfigured - 1 when the server's or the proxy's type is NTLM. */
int ntlmConfigured(const HttpAuthPage *page);
/* ntlmPending - 1 when NTLM is configured, an exchange exists and the leg in
 * progress is not done. */
int ntlmPending(const HttpAuthPage *page);
/* ntlmLegState - the NtlmLegState of `leg` (0 when the page has no record). */
int ntlmLegState(const HttpAuthPage *page, int leg);

/*
 * ntlmStartPage - call after the first TCP connect of a page: when NTLM is
 * configured, makes the proxy leg the leg in progress (proxied page whose
 * proxy uses NTLM) or else the server leg, and runs ntlmInit. Nothing when
 * NTLM is not configured. Returns 0, or -1 when memory runs out.
 */
int ntlmStartPage(HttpAuthPage *page);
/*
 * ntlmInit - makes the page's record when it has none, starts a new
 * exchange (replacing one in progress), records the host, fills the leg in
 * progress with its user text, password and NTLMv2 flag, and clears the
 * header-sent flag. The leg's state is kept. Returns 0, or -1 when memory
 * runs out (the exchange is then absent).
 */
int ntlmInit(HttpAuthPage *page);
/*
 * ntlmCleanup - ends the exchange: frees the leg in progress's user text,
 * password and header text, marks it done, frees both stored type-2
 * messages and the exchange. The legs' states and the record stay.
 */
void ntlmCleanup(HttpAuthPage *page);

/*
 * addAuthHeaders - appends the authentication headers of one request to
 * *request, after its other headers:
 *   1. when an exchange is pending, its leg's state is not 0 and the route
 *      carries that leg's credentials: addNtlmHeader, then the header-sent
 *      flag is set; on failure Debug "Failed to generate NTLM authentication
 *      request", ntlmCleanup and -1;
 *   2. the server's Basic header when the route carries server credentials;
 *   3. the proxy's Basic header when the route carries proxy credentials.
 * Returns 0, or -1 on any failure.
 */
int addAuthHeaders(HttpAuthPage *page, int route, struct growstring **request);
/*
 * addNtlmHeader - runs ntlmOutput for the leg in progress and appends the
 * built header; then "Connection: Keep-Alive\r\nKeep-Alive: 300\r\n" (and
 * "Proxy-Connection: Keep-Alive\r\n" when the request goes to the proxy)
 * while the leg still has a step to go, or on the proxy leg when the server
 * uses NTLM too. Runs ntlmCleanup when the exchange is no longer pending.
 * Returns 0, or -1 (out of memory, or the message could not be built).
 */
int addNtlmHeader(HttpAuthPage *page, int route, struct growstring **request);

/* Results of ntlmTakeChallenge. */
enum NtlmChallengeResult {
    NTLM_CHALLENGE_NONE = 0,     /* not an NTLM challenge for this page: read on */
    NTLM_CHALLENGE_TAKEN = 1,    /* taken: stop reading the header block, skip the
                                    rest of the response, then ntlmNextStep */
    NTLM_CHALLENGE_REFUSED = -1  /* refused (unexpected or malformed): the exchange is
                                    dropped and the page ends with status -1 */
};

/*
 * ntlmTakeChallenge - looks at one response header line. Counts only
 * "WWW-Authenticate: NTLM..." with status "401" and "Proxy-Authenticate:
 * NTLM..." with status "407" (any case, blanks after the colon allowed),
 * when that party uses NTLM and the route carries its credentials (a 401 to
 * a CONNECT or a 407 from inside a tunnel never counts). A server challenge
 * while the proxy leg is in progress moves the exchange to the server leg.
 * A challenge is refused when it does not belong to the pending leg and the
 * other leg has already started, or an NTLM header already went out on this
 * connection (a repeated challenge after type-3: wrong credentials), or
 * when handleNtlmChallenge refuses it.
 */
int ntlmTakeChallenge(HttpAuthPage *page, int route, const char *statusCode, const char *line);
/*
 * handleNtlmChallenge - feeds the text after "WWW-Authenticate:" or
 * "Proxy-Authenticate:" to the leg in progress (ntlmInput) and, when it was
 * an NTLM challenge, notes it for ntlmNextStep. Returns 0, or -1 when it is
 * malformed or unexpected.
 */
int handleNtlmChallenge(HttpAuthPage *page, const char *challenge);

/* What the page fetch does after a response. */
enum NtlmStep {
    NTLM_STEP_DONE = 0,      /* the response stands */
    NTLM_STEP_RESEND = 1,    /* send the request again on the same connection */
    NTLM_STEP_RECONNECT = 2, /* new connection (new tunnel and handshake for a TUNNEL
                                request), ntlmReconnected, then send again */
    NTLM_STEP_FAIL = -1      /* the exchange failed: status -1 */
};

/*
 * ntlmNextStep - call once after every response of the page (and of its
 * CONNECT requests), with `connectionOpen` 1 when the response was read to
 * its end (for a challenge: its body skipped) and the connection can carry
 * another request.
 *   - no challenge taken from the response: an exchange still pending on
 *     this route is cancelled (Debug "NTLM authentication incomplete,
 *     canceling authentication process.") -> DONE;
 *   - type-2 taken: RESEND with type-3 on this connection; FAIL when the
 *     connection is gone (the handshake is bound to it);
 *   - first challenge taken: RECONNECT when no NTLM header went out on this
 *     connection yet, or the connection is gone; RESEND otherwise (the
 *     server leg after the proxy's own NTLM leg on the same connection).
 *     For a TUNNEL request the proxy leg is prepared to authenticate the new
 *     tunnel, and ntlmReconnected resumes the server leg afterwards.
 */
int ntlmNextStep(HttpAuthPage *page, int route, int connectionOpen);
/*
 * ntlmReconnected - call after a reconnect asked for by NTLM_STEP_RECONNECT
 * is complete, with the route of the request that asked for it (for a
 * TUNNEL request: after the new tunnel's TLS handshake; the CONNECT requests
 * of the new tunnel make their own calls with HTTP_ROUTE_PROXY_CONNECT).
 * Clears the header-sent flag; after a tunnel rebuild makes the server leg
 * the leg in progress again with its type-1 due. Returns 0, or -1 when
 * memory runs out.
 */
int ntlmReconnected(HttpAuthPage *page, int route);

/* ---- NTLM engine ---- */

/* Results of ntlmInput. */
enum NtlmInputResult {
    NTLM_INPUT_FINE = 0,
    NTLM_INPUT_BAD = 1,
    NTLM_INPUT_NOMEM = 2
};

/* Results of ntlmOutput. */
enum NtlmOutputResult {
    NTLM_OUTPUT_OK = 0,
    NTLM_OUTPUT_NOMEM = 1,
    NTLM_OUTPUT_TOO_BIG = 2,   /* exchange error "user + domain name too big" */
    NTLM_OUTPUT_FAILED = 3     /* no exchange, no host name, no random bytes, a crypto failure */
};

/* An NTLM message is at most this many bytes. */
#define NTLM_MAX_MESSAGE 512

/*
 * ntlmInput - takes a challenge text for `leg`. Leading blanks are skipped;
 * a text that is not "NTLM" (any case) followed by a blank or its end is
 * fine and changes nothing. "NTLM" with data: the data must be the base64
 * of a well-formed type-2 message (signature, type 2, at least 32 bytes,
 * announced target information inside the message) and the leg must be
 * waiting for it (state 1);
 * a copy is kept and the state becomes 2. A bare "NTLM": state 0 becomes 1,
 * any other state is bad.
 */
int ntlmInput(NtlmConnection *connection, int leg, const char *challenge);
/*
 * ntlmOutput - builds the leg's next message and its header text
 * "Authorization: NTLM <base64>\r\n" ("Proxy-" in front for the proxy leg):
 * state 0 or 1: the type-1 message (the state does not change); state 2:
 * the type-3 message, then state 3 and the leg is done; state 3: frees the
 * header text and marks the leg done. Needs the exchange (ntlmInit).
 * Returns an NtlmOutputResult.
 */
int ntlmOutput(NtlmConnection *connection, int leg);
/* ntlmFree - frees both stored type-2 messages. */
void ntlmFree(NtlmConnection *connection);

/* ---- MD5 and HMAC-MD5 ---- */

typedef struct Md5Context {
    uint32_t state[4];
    uint64_t count;            /* bytes hashed so far */
    unsigned char buffer[64];  /* the started block */
} Md5Context;

void md5Init(Md5Context *context);
/* Adds `length` bytes (data may be null when length is 0). */
void md5Update(Md5Context *context, const void *data, size_t length);
/* Writes the 16-byte digest and wipes the context. */
void md5Final(unsigned char digest[16], Md5Context *context);
/* One-shot MD5 of `length` bytes. */
void md5Digest(const void *data, size_t length, unsigned char digest[16]);
/* HMAC-MD5 (block 64, inner pad 0x36, outer pad 0x5c; a key longer than 64
 * bytes is first replaced by its MD5). */
void hmacMd5(const void *data, size_t dataLength, const void *key, size_t keyLength,
             unsigned char digest[16]);

#ifdef __cplusplus
}
#endif
#endif
