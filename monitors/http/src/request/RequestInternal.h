// The parts of a request, built into one text before anything is written.
#ifndef LUMO_HTTP_REQUEST_INTERNAL_H
#define LUMO_HTTP_REQUEST_INTERNAL_H

#include "HttpPage.h"

#include <string>

namespace lumo::http {

// Each appends its part to `out`. False when a part is refused: the page
// then has status -1 and its message, and nothing must be written. May throw
// std::bad_alloc.
bool AppendUserHeaders(PageBlock *page, std::string &out);
bool AppendCookies(PageBlock *page, std::string &out);
bool AppendFormPart(PageBlock *page, std::string &out);

// The encoded POST body (may throw std::bad_alloc).
std::string FormBody(PageBlock *page);

// Writes all of `bytes` through the socket's write slot; false with the
// page's status -1 and the error text as its message.
bool WriteAll(TCPsocket *sock, PageBlock *page, const std::string &bytes);

} // namespace lumo::http

#endif
