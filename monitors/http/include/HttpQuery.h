/*
 * The HTTP monitor's query: its property table, the parser that turns one
 * configured test (the query text the profile reader built) into the slots
 * of its node (HttpPage.h lists the slots), and the masking that keeps the
 * test's secrets out of log lines and element values.
 *
 * Token positions (0-based, in the order of the query text), HTTPS build /
 * HTTP build: 0/0 server, 1/1 page, 2/2 port, 3/3 local address, 4/4
 * timeout, 5/5 poll interval, 6/6 failure retests, 7/7 failure retest
 * interval, 8/8 command, 9/9 form name, 10/10 authentication type, 11/11
 * domain, 12/12 user name, 13/13 password, 14-16/- SSL certificate file,
 * key file, key password, 17/14 extra, 18/15 proxy-cache flag, 19/16 proxy
 * flag, 20/17 proxy server, 21/18 proxy port, 22/19 proxy authentication
 * type, 23/20 proxy domain, 24/21 proxy user name, 25/22 proxy password,
 * then the name-value tokens.
 */
#ifndef LUMO_HTTP_QUERY_H
#define LUMO_HTTP_QUERY_H

#include <stddef.h>

#include "PropertyTable.h"
#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * httpPropertyTable - the monitor's own properties for the build in force
 * (HttpBuild.h): AllowDuplicateDownload, RelativeRedirects, ForceHTMLParse,
 * GetLinkTags, GETALLThreadNum, NoParseExtensions, RFCPOST,
 * GenerateProxyTokens, SocketReadTcpErrorFlag (default "1" in the HTTPS
 * build, "0" in the HTTP build) and ProcessExecutionTime. Static storage.
 */
const PropertyTableRow *httpPropertyTable(void);

/*
 * parseQuery - fills the node's HTTP slots from its query text (slot 5).
 * Checks and defaults: server and page must not be empty, a page must not
 * hold a backslash; port digits, default and 0 -> "80"; timeout a decimal
 * number, default and 0 -> "30"; poll interval digits, default "600", raised
 * to MinPoll (left empty in transaction mode); failure retests and retest
 * interval digits, the interval set to the poll interval when retests are
 * configured and it is 0 or above the poll interval; command HEAD, GET,
 * GETALL or POST in any letter case (stored as written). A proxied query
 * ("true" proxy flag) is rewritten: host and port become the proxy's, the
 * page the absolute URL of the configured host, port and page, and slot 44
 * the proxy's Basic authorization header when a proxy user is given.
 * Name-value tokens fill the node's name-value slots; a token that does not
 * fit the node's room is refused (never written past it).
 * Returns 0, or -1 when the test is to be dropped (the reason is logged).
 * Nothing it logs holds a password, a key password or a secret token.
 */
int parseQuery(QueryNode *node);

/*
 * parseQueryToken - stores token `position` of the query in its slot with
 * the checks above; positions past the fixed fields go to the next
 * name-value slot (*nvpCount counts them). Returns 0 or -1.
 */
int parseQueryToken(int position, const char *token, QueryNode *node, int *nvpCount);

/* ---- Secrets ----
 * A secret is shown as "<N bytes>" in its place, so a masked text keeps its
 * tokens, their order and every non-secret character, and stays the same
 * from poll to poll.
 */

/* 1 when fixed token `position` of the build in force is a password (the
 * test's password, the SSL key password, the proxy password). */
int httpSecretPosition(int position);

/*
 * httpMaskToken - the form of a name-value token that may be shown: a
 * cookie token ("cookie:" / "set-cookie:" any case) keeps its keyword, a
 * user header that carries credentials or cookies ("Authorization::",
 * "Proxy-Authorization::", "Cookie::", "Set-Cookie::", and API-key headers
 * such as "X-Api-Key::" or "X-Auth-Token::", any case) keeps its name, a
 * form pair whose whole name is a password-like word (password, passwd,
 * pass, pwd, pin, secret, apikey, token; any case, never a part of a longer
 * name) keeps its name and "="; the rest of each becomes "<N bytes>". Any
 * other token ("keyword=shoes", "author=bob") is copied as it is.
 * Returns a new text (free()), or null when memory runs out.
 */
char *httpMaskToken(const char *token);

/*
 * httpMaskedQueryText - the query text of `node` with every secret masked
 * (fixed positions by httpSecretPosition, name-value tokens by
 * httpMaskToken), re-quoted in the profile reader's form ("tok" "tok" ...,
 * with ^ escapes). A new text, or null when memory runs out.
 */
char *httpMaskedQueryText(const QueryNode *node);

#ifdef __cplusplus
}
#endif
#endif
