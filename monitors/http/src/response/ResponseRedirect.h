// Queueing the target of a 301/302 as a new page.
#ifndef LUMO_HTTP_RESPONSE_REDIRECT_H
#define LUMO_HTTP_RESPONSE_REDIRECT_H

#include "HttpPage.h"

#include <string>

namespace lumo::http {

// Resolves `target` against the page (host, port and path of its URL) and
// queues it at the head of the poll's queue. False when it cannot be
// resolved (logged; the page keeps its status).
bool QueueRedirect(PageBlock *page, const std::string &target, int relativeRedirects, const char *host, int port,
                   const char *path);

} // namespace lumo::http

#endif
