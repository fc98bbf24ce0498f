// Small pieces shared by the URL, encoding, request and response code.
#ifndef LUMO_HTTP_URL_INTERNAL_H
#define LUMO_HTTP_URL_INTERNAL_H

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace lumo::http {

// True when `text` begins with `prefix`, letter case ignored (ASCII only, so
// the result does not depend on the locale).
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// ASCII lower-casing, locale-free.
char LowerAscii(char c);
std::string LowerAscii(std::string_view text);

// A malloc'd copy of `text` (callers hand it to C code that frees it), or
// null when memory runs out.
char *CopyToHeap(std::string_view text);

// Logs `line` as an Error and raises the internal "Out of memory." event.
void ReportOutOfMemory(const char *line);
// Raises only the internal event (the caller logged its own line).
void RaiseOutOfMemoryEvent();

// The form encoders (see encodeURL and encodeFormComponent); strict is the
// latter. May throw std::bad_alloc.
std::string FormEncode(std::string_view text, bool strict);

// A null text read as "".
inline std::string_view View(const char *text)
{
    return text != nullptr ? std::string_view(text) : std::string_view();
}

} // namespace lumo::http

#endif
