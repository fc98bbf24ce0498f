/*
 * The cookie jar of the HTTP monitor: the cookies that servers set (and the
 * cookies a test configures), kept per cookie key and sent back on later
 * requests, so multi-page tests and repeated polls see the state a browser
 * would keep.
 *
 * The jar is process-wide: one entry per cookie key (the query's datalog
 * path, or its profile name in transaction mode), each holding a balanced
 * tree of cookies ordered by domain, path and name. Every access to the jar
 * and its trees happens under `cookie_lock` (HttpExtensions.h), held for one
 * whole store or one whole header build; parsing happens before the lock.
 *
 * What a cookie may do:
 *   - a Domain attribute is accepted only when the host that set the cookie
 *     lies inside it (www.example.com may set example.com, never
 *     other.com or a bare "com"); a leading dot is ignored; an address host
 *     may only set itself; without Domain the cookie belongs to the host;
 *   - a request gets only the cookies of its own host and path: the host
 *     must be the cookie's domain or end in "." followed by it (example.com's
 *     cookies never go to badexample.com), the cookie's path must be the
 *     request path or a directory of it;
 *   - Secure cookies go only with https requests;
 *   - Expires is read in the usual cookie date forms ("Wdy, DD-Mon-YYYY
 *     HH:MM:SS GMT", "Wdy, DD Mon YYYY HH:MM:SS GMT", two-digit years, the
 *     asctime form); Max-Age counts from the time of storing and wins over
 *     Expires; a cookie whose time has passed is not sent and leaves the
 *     jar; one with an unreadable Expires is kept and sent;
 *   - the Cookie header lists longer paths first and is cut only between
 *     two cookies.
 *
 * No cookie value appears in the message log: lines name the cookie and
 * give the value's length.
 */
#ifndef LUMO_HTTP_COOKIES_H
#define LUMO_HTTP_COOKIES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Balanced tree ----
 * A small AVL tree of caller records. Every record is allocated with
 * TreeAlloc, which puts a hidden node header in front of it; the tree links
 * records through that header and never copies them. Nothing here locks.
 */

/* <0, 0, >0 as a sorts before, equal to, after b. */
typedef int (*TreeCompareFunc)(const void *a, const void *b);
typedef void (*TreeWalkFunc)(void *record, void *argument);
typedef struct Tree Tree;

enum TreeOrder {
    TREE_PREORDER = 0,
    TREE_INORDER = 1,
    TREE_POSTORDER = 2
};

/* An empty tree ordered by `compare`; null when memory runs out. */
Tree *TreeCreate(TreeCompareFunc compare);
/* A zeroed record of `size` bytes with its hidden header; null when memory
 * runs out. */
void *TreeAlloc(size_t size);
/* Frees a record made by TreeAlloc (not in any tree). Null is allowed. */
void TreeFree(void *record);
/* Inserts `record` and counts it; null. When an equal record is present
 * nothing is inserted and that record is returned. */
void *TreeInsert(Tree *tree, void *record);
/* The record equal to `key` (compared key first), or null. */
void *TreeFind(const Tree *tree, const void *key);
/* Unlinks the record equal to `key` and returns it (the caller frees it),
 * or null when there is none. */
void *TreeDelete(Tree *tree, const void *key);
/* Calls callback(record, argument) for every record in `order` (TreeOrder).
 * The callback must not change the tree. */
void TreeWalk(const Tree *tree, int order, TreeWalkFunc callback, void *argument);
/* Calls callback(record, argument) for every record in post-order (null
 * callback: TreeFree), then frees the tree. Null is allowed. */
void TreeDestroy(Tree *tree, TreeWalkFunc callback, void *argument);
/* Number of records in the tree. */
unsigned int TreeCount(const Tree *tree);
/* 1 when the tree is ordered, every node's subtrees differ in height by at
 * most one and the count is right; 0 otherwise (a check for tests). */
int TreeVerify(const Tree *tree);

/* ---- Cookies ---- */

enum CookieExpiryState {
    COOKIE_EXPIRY_NONE = 0,       /* a session cookie: kept until replaced */
    COOKIE_EXPIRY_READABLE = 1,   /* `expiry` holds the time */
    COOKIE_EXPIRY_UNREADABLE = 2  /* an Expires text that is no date: kept */
};

/* One cookie; a tree record (TreeAlloc). Every text is malloc'd and owned. */
typedef struct Cookie {
    char *name;
    char *value;    /* "" when none was given */
    char *domain;   /* lower case, no leading dot; the setting host without Domain */
    char *path;     /* begins with "/"; "/" when none (or an unusable one) was given */
    int secure;     /* 1: sent only with https requests */
    int expiryState;/* CookieExpiryState */
    int64_t expiry; /* seconds since 1970 UTC, when readable */
} Cookie;

/* Seconds since 1970 UTC; the jar's clock (time(), unless a test sets
 * another with cookieJarSetClock). */
typedef int64_t (*CookieClock)(void);

/*
 * initCookieJar - creates the jar (and cookie_lock, when start-up has not
 * made it yet). 0, or -1 when memory runs out. Calling it again keeps the
 * jar that exists.
 */
int initCookieJar(void);

/* freeCookieJar - empties and frees the jar (cleanup, before cookie_lock is
 * destroyed). The jar may be created again afterwards. */
void freeCookieJar(void);

/*
 * addCookie - stores the cookie(s) of one header line under `key`.
 *   line   "Set-Cookie: name=value[; attributes]" as received, or a manual
 *          "Cookie: n1=v1; n2=v2" line of a test (each pair becomes a cookie
 *          of the host with path "/"); the prefix's letter case is ignored,
 *          the line end may be present
 *   host   the host the line came from (the request's own host)
 *   path   the request's path (not used to place the cookie: the default
 *          path is "/")
 * Returns the result of the last store (storeCookie), or -1 when nothing
 * was stored: another kind of line (Error "addCookie(): this cookie is not
 * well formed - discarding [...]" with the line's length), a malformed
 * cookie, a Domain that the host may not set, or no jar.
 */
int addCookie(const char *key, const char *line, const char *host, const char *path);

/*
 * parseSetCookie - one "Set-Cookie:" line set by `host` as a new cookie
 * record (free with freeCookie), or null: no "name=value" with a name,
 * control bytes in name or value, a refused Domain, or no memory. `now` is
 * the clock Max-Age counts from.
 */
Cookie *parseSetCookie(const char *line, const char *host, int64_t now);

/* freeCookie - frees a cookie record and its texts. Null is allowed. */
void freeCookie(Cookie *cookie);

/*
 * storeCookie - puts `cookie` (taken over in every case) into the tree of
 * `key`, replacing a cookie with the same domain, path and name.
 * A key keeps what a browser keeps: at most 50 cookies a domain and 3,000
 * in all (storing one more drops the oldest stored of its domain, or of the
 * key), and no cookie whose name, value, domain and path together exceed
 * 4,096 bytes.
 * Returns 2 when stored; 0 when the cookie had already expired (it removes
 * the equal cookie and is not kept: how a server deletes a cookie) or is
 * too large; -1 when there is no jar or memory runs out (the cookie is
 * dropped).
 */
int storeCookie(const char *key, Cookie *cookie);

/*
 * getCookieHeader - the Cookie header of a request.
 *   key          the cookie key of the query
 *   host, path   the request's own host and path (a query part is ignored)
 *   secure       1 for an https request
 *   out, size    receives "Cookie: n1=v1; n2=v2" (no line end), always
 *                terminated; at most 9988 characters after "Cookie:" and
 *                size - 1 in all, cut between cookies
 * Cookies found expired on the way are removed from the jar.
 * Returns 0 when out holds a header, 1 when the key has no entry or no
 * cookie applies (out is then "").
 */
int getCookieHeader(const char *key, const char *host, const char *path, int secure, char *out, size_t size);

/* Number of cookies kept under `key` (0 when it has no entry). */
unsigned int cookieJarCount(const char *key);

/* The tree order: domain, then path (fewer "/" first, then reverse byte
 * order), then name. */
int cookieCompare(const void *a, const void *b);

/* 1 when `host` lies in cookie domain `domain` (equal, or ends in "."
 * followed by it; letter case ignored), else 0. */
int cookieDomainMatch(const char *host, const char *domain);
/* 1 when a cookie of path `cookiePath` goes with a request for
 * `requestPath`: equal, or one is a prefix of the other that ends in "/" or
 * is followed by "/" (so "/" and "/app/x" both get a "/app" cookie, and
 * "/application" does not). */
int cookiePathMatch(const char *requestPath, const char *cookiePath);

/* parseCookieDate - reads a cookie date; 0 with *seconds (since 1970 UTC),
 * or -1 when the text is no date. */
int parseCookieDate(const char *text, int64_t *seconds);

/* cookieJarSetClock - replaces the jar's clock (null: time()); for tests. */
void cookieJarSetClock(CookieClock clock);

#ifdef __cplusplus
}
#endif
#endif
