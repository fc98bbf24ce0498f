/*
 * The HTTP monitor's URL toolkit: building an absolute URL, splitting one,
 * resolving a link (or redirect, or form ACTION) against the page it came
 * from, checking a configured page, and the form encoders of a POST body.
 *
 * The rules are the monitor's own simple prefix tests, not a general URL
 * grammar; the request builder, the response reader, the page fetch and HTML
 * discovery all depend on their exact results.
 *
 * Scheme flag (int): 0 http, 1 https, -1 neither (a page whose URL is not
 * known yet). Building with flag -1 uses the build's own scheme.
 * Recognised prefixes, in any letter case: "http://" (flag 0, port 80),
 * "https://" (flag 1, port 443), "rtsp://" (flag -1, port 554), and the
 * protocol-relative "//" (the scheme of the flag passed in).
 *
 * Every text returned is malloc'd and becomes the caller's (free()).
 */
#ifndef LUMO_HTTP_URL_H
#define LUMO_HTTP_URL_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The build ---- */

/*
 * httpSetBuildScheme - chooses the build: 1 for the HTTPS build (pqa_m_https,
 * the default), 0 for the HTTP build (pqa_m_http). Start-up calls it once
 * before any test runs.
 * httpBuildScheme - the build's scheme flag (1 or 0).
 * httpBuildDefaultPort - 443 in the HTTPS build, 80 in the HTTP build.
 */
void httpSetBuildScheme(int https);
int httpBuildScheme(void);
int httpBuildDefaultPort(void);

/* ---- Building and splitting ---- */

/*
 * toURL - an absolute URL from host, port and page.
 *   page       "/x" or "x" (a "/" is put in front); null counts as ""
 *   url        out: the new text
 *   schemeFlag in: 0 "http://host[:port]path" (port left out when 80),
 *              1 "https://host[:port]path" (left out when 443), anything
 *              else "<build scheme>://host:port/path" always with the port.
 *              A host that itself begins with "http:" or "https:" gives
 *              "host:port" followed by the unchanged page.
 * Returns 0, or -1 when memory runs out (Error "Failed to compile URL string
 * - Out of memory" and the status event "Out of memory.") or for a null
 * host.
 */
int toURL(const char *host, int port, const char *page, char **url, const int *schemeFlag);

/*
 * fromURL - splits a URL.
 *   host, path  out: new texts, or null when none applies
 *   port        out: the port, 0 when none applies
 *   schemeFlag  in/out: set only for a recognised scheme
 * A text with a recognised prefix is split by splitHostPort, the port
 * defaulting to the scheme's; "//host/path" takes the scheme of the flag
 * passed in (the build's for -1). Any other text is a relative link: the
 * path is a copy of it, host stays null and the flag unchanged.
 * Returns 0; -1 when memory runs out (Error "Failed to process URL '%s' - Out
 * of memory" and the status event), for a null URL, or when the URL gives a
 * port that is not a number in 1..65535 (Error "Invalid port in URL '%s'").
 * On -1 every output is cleared.
 */
int fromURL(const char *url, char **host, int *port, char **path, int *schemeFlag);

/*
 * splitHostPort - the splitting of one recognised scheme.
 *   rest   the text after the prefix
 *   rtsp   1 for rtsp (port digits may be followed by anything)
 *   host   out: up to the first ":", "/", "?", "#", blank or the end
 *   port   out: the digits after a ":" that are followed by the end, "/",
 *          "?", "#" or the text "http:" / "https:" (rtsp: anything); 0 when
 *          no port is given (":" without digits included)
 *   path   out: the rest from the first "/" after host and port; "/" when
 *          there is none; a query part right after the authority is kept
 *          behind a "/" ("h?x" gives "/?x"); a fragment ("#...") is dropped
 * Returns 0, -1 when memory runs out, -2 when the port is not a number in
 * 1..65535 (outputs cleared).
 */
int splitHostPort(const char *rest, int rtsp, char **host, int *port, char **path);

/* ---- Resolving links ---- */

/*
 * makeAbsoluteURL - resolves `link` against the current page.
 *   currentHost, currentPort, currentPage  where the link was found; a
 *              current page that is itself absolute (a proxied query's)
 *              gives host, port and path instead
 *   schemeFlag in/out: the current page's flag; a link with a recognised
 *              scheme sets it
 * A relative path is appended to the current page's directory (the part up
 * to its last "/" before any "?"); "/../" segments of the path part are
 * removed. Returns the new URL, or null (memory: Error "Failed to produce
 * absolute URL - Out of memory" and the status event; or a link fromURL
 * refuses).
 */
char *makeAbsoluteURL(const char *link, const char *currentHost, int currentPort,
                      const char *currentPage, int *schemeFlag);

/*
 * nextPageURL - makeAbsoluteURL that honours a BASE href (null: none). With
 * a BASE href a relative link resolves against it, with the BASE's scheme,
 * and the caller's flag is left unchanged.
 */
char *nextPageURL(const char *link, const char *currentHost, int currentPort,
                  const char *currentPage, int *schemeFlag, const char *baseHref);

/*
 * checkPageURL - checks a configured page: 0 with *copy a new copy; 1 when
 * the page is null or contains a backslash; 2 when memory runs out.
 */
int checkPageURL(const char *page, char **copy);

/* ---- Form encoding ---- */

/*
 * encodeURL - the form encoder of a POST body built from configured tokens:
 * letters, digits and "&=_-+.%*" pass unchanged (so pre-encoded values and
 * the "&" / "=" structure survive), a blank becomes "+", every other byte
 * "%XX" (upper-case hex of the unsigned byte).
 * Returns the new text, or null (null input, or memory: Error "Can't
 * allocate memory to fix HTTP request - Out of memory").
 */
char *encodeURL(const char *text);

/*
 * encodeFormComponent - the strict encoder of one name or one value taken
 * from outside the profile (a discovered form field, a captured value):
 * letters, digits and "_-.*" pass unchanged, a blank becomes "+", every
 * other byte, "&", "=", "+" and "%" included, becomes "%XX".
 * Returns the new text, or null as encodeURL.
 */
char *encodeFormComponent(const char *text);

#ifdef __cplusplus
}
#endif
#endif
