// Pieces shared by the page pool's files.
#ifndef LUMO_HTTP_PAGE_POOL_INTERNAL_H
#define LUMO_HTTP_PAGE_POOL_INTERNAL_H

#include "HttpPage.h"

namespace lumo::http {

// The worker thread body (FetchPageThread); arg is the control block.
void *FetchPageThread(void *control);

// Reports the page at once as failed: status -1, `message`, straight to the
// output queue. The caller holds the pool mutex and has counted the page as
// pending; the output-available semaphore still needs its post.
void FailPageToOutput(FetchPageControlBlock *control, PageBlock *page, const char *message);

// Logs `line` as an Error and raises the internal "Out of memory." event.
void PoolOutOfMemory(const char *line);

} // namespace lumo::http

#endif
