// Pieces shared by the request builder and the response reader: query
// fields, page messages, error texts, transaction mode and the masking of
// secrets in log lines.
#ifndef LUMO_HTTP_REQUEST_COMMON_H
#define LUMO_HTTP_REQUEST_COMMON_H

#include "HttpPage.h"

#include <string>
#include <string_view>
#include <vector>

namespace lumo::http {

// The text of a query slot; "" when the slot is empty or there is no query.
const char *QueryField(const PageBlock *page, int slot);
const char *QueryField(const QueryNode *query, int slot);
// The query of the page's poll, or null.
QueryNode *PageQuery(const PageBlock *page);
// The query's name-value tokens, in order (empty slots skipped).
std::vector<const char *> NameValueTokens(const QueryNode *query);
// True when the query's proxy flag is exactly "true".
bool QueryProxied(const QueryNode *query);
// The cookie key of the query: the datalog path, or the profile name in
// transaction mode.
std::string CookieKey(const QueryNode *query);

// Replaces the block's message with a copy of `text`.
void SetPageMessage(PageBlock *page, const char *text);
// Sets status and message together.
void FailPage(PageBlock *page, int status, const char *text);
// The system's text of error number `error`, or "Unkown network error" when
// there is none (error 0 included).
std::string NetworkErrorText(int error);

// 1 in transaction mode.
bool InTransactionMode();

// Reads an INT property; false when it cannot be read.
bool ReadIntProperty(const char *name, int *value);
// Reads a STRING property; false when it cannot be read.
bool ReadStringProperty(const char *name, std::string *value);

// Log forms that never show a secret: a token as its name and the length of
// the rest ("Name:: (12 bytes)", "id= (3 bytes)", "cookie: (20 bytes)"),
// and a header line whose value may be a secret (cookies, authentication)
// as "Name: (N bytes)". Other header lines are returned unchanged.
std::string MaskToken(std::string_view token);
std::string MaskHeaderLine(std::string_view line);

// True when `text` holds a CR, LF, NUL or other control byte (TAB allowed
// when allowTab).
bool HasControlBytes(std::string_view text, bool allowTab);

// Monotonic seconds, for durations.
bool MonotonicSeconds(long double *seconds);

} // namespace lumo::http

#endif
