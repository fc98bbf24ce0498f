// Pieces shared by the dynamic-pair sources.
#ifndef LUMO_HTTP_DYN_PAIRS_INTERNAL_H
#define LUMO_HTTP_DYN_PAIRS_INTERNAL_H

#include "HttpDynPairs.h"
#include "RequestCommon.h"
#include "UrlInternal.h"

#include <string>
#include <string_view>
#include <vector>

namespace lumo::http::dyn {

// The query's name-value tokens of the page's poll, in order (empty slots
// skipped); empty without a page, handle or query. May throw bad_alloc.
inline std::vector<const char *> QueryNameValueTokens(const PageBlock *page)
{
    return lumo::http::NameValueTokens(lumo::http::PageQuery(page));
}

// Appends a name or a value percent-encoded for a request target (see
// appendDYNToPath). May throw bad_alloc.
void AppendTargetEncoded(std::string &out, std::string_view text);

// A malloc'd copy of a text, and the internal "Out of memory." event.
using lumo::http::CopyToHeap;
using lumo::http::RaiseOutOfMemoryEvent;

// 1 when `list` exists and holds a first item; otherwise logs Debug
// "dumpDYN: No Dynamic NVPs to forward (n)" with n = first, first + 1 or
// first + 2 for a missing list, an empty list and a list without a first
// item, and returns 0.
bool HasItems(List list, int first);

} // namespace lumo::http::dyn

#endif
