/*
 * Request building: one HTTP request for a page block on an open connection
 * (plain TCP or SSL: everything goes out through the socket's write slot).
 *
 * A request is: the request line, the authentication headers, the user
 * headers of the query's "Name::value" tokens, Host, the no-cache headers
 * for plain-http pages when the query's proxy-cache flag is "true", the
 * Cookie header, and either the empty line or, for a POST, the form body with
 * its Content-type and Content-length. sendRequest builds all of it from
 * checked parts and writes it in one write, so no partial header block is
 * left waiting on the connection.
 *
 * Checked parts: the method is upper-cased and must be letters only; the
 * request target and the Host value may hold no CR, LF or other control
 * byte (bytes a target may not carry are percent-encoded); a user header
 * needs a token name and a value without CR, LF or other control bytes; a
 * cookie header holding one is not sent. A refused part fails the page (status -1 and a
 * message) before anything is written.
 *
 * Secrets are never logged: tokens, header values, cookies and form values
 * appear in the log only as a name and a length.
 *
 * Results: 0 when everything was written; -1 on failure, with the block's
 * status -1 and its message set ("Unkown network error" when a write failed
 * without an error number).
 */
#ifndef LUMO_HTTP_REQUEST_H
#define LUMO_HTTP_REQUEST_H

#include "HttpPage.h"
#include "LumoSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most form pairs in a POST body; pairs beyond are dropped. */
#define HTTP_FORM_MAX_PAIRS 128
/* Most characters of a form name or value; the rest is dropped. */
#define HTTP_FORM_MAX_TEXT 4095
/* Most form fields of a discovered form that go into the body. */
#define HTTP_FORM_MAX_DISCOVERED 76
/* Most bytes of the joined name=value pairs, before encoding. */
#define HTTP_FORM_MAX_JOINED (1024 * 1024)
/* Room for the Cookie header text. */
#define HTTP_COOKIE_HEADER_SIZE 10000

/*
 * sendRequest - writes the whole request for `page`.
 *   sock         the open connection
 *   connectHost  where the connection goes (the proxy for a proxied page;
 *                used for log lines)
 *   target       the request target: the path, or the whole URL for a
 *                plain-http page through a proxy
 *   page         the block; a POST sets its postBodySent flag
 */
int sendRequest(TCPsocket *sock, const char *connectHost, const char *target, PageBlock *page);

/* sendUserHeaders - writes the user headers, Host and the no-cache headers
 * (and hands the query's cookie tokens to the cookie jar). */
int sendUserHeaders(TCPsocket *sock, const char *connectHost, PageBlock *page);

/* sendCookies - writes the Cookie header for the page's own host and path,
 * when the cookie jar has one. */
int sendCookies(TCPsocket *sock, PageBlock *page);

/* sendFormParameters - writes the end of the header block and, when there
 * are form pairs, Content-type, Content-length and the body. */
int sendFormParameters(TCPsocket *sock, PageBlock *page);

/*
 * buildFormBody - the encoded POST body of `page` (the part of
 * sendFormParameters that decides the text): discovered form fields first
 * (at most 76, each name and value encoded on its own with
 * encodeFormComponent), then the query's "name=value" tokens (a token whose
 * name equals a field's gives that field its value; other tokens are
 * appended; tokens are sent as written apart from encodeURL, being
 * pre-encoded), then the transaction-mode dynamic pairs (encoded like
 * discovered values). Returns a new text ("" when there are no pairs), or
 * null when memory runs out.
 */
char *buildFormBody(PageBlock *page);

/*
 * httpRequestMethod - the method of the page's request in upper case
 * (FetchPageMethod upper-cased) into `out` (size bytes). Returns 0, or -1
 * when the text is empty, holds anything but letters, or does not fit.
 */
int httpRequestMethod(PageBlock *page, char *out, int size);

/*
 * httpHeaderTokenValid - 1 when a "Name::value" token may be sent as the
 * header "Name: value": the name is a non-empty HTTP token and the value
 * holds no CR, LF or other control byte (TAB allowed); else 0.
 */
int httpHeaderTokenValid(const char *token);

#ifdef __cplusplus
}
#endif
#endif
