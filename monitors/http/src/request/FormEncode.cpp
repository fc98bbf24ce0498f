// The form encoders of a POST body.
#include "HttpUrl.h"
#include "UrlInternal.h"

#include <new>
#include <string>

namespace lumo::http {

namespace {

// Encodes text for a form body: FormEncode goes byte by byte and asks Keeps what may stay, and the
// two C entries wrap it for callers that want a heap string. Strict mode suits a single name or
// value, while the other mode lets "&", "=", "+" and "%" through so that pre-encoded pairs
// survive.
bool IsAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool Keeps(unsigned char c, bool strict)
{
    if (IsAlnum(c))
        return true;
    const char *kept = strict ? "_-.*" : "&=_-+.%*";
    // strchr also finds the terminating NUL, so a zero byte has to be ruled out first; it then
    // comes out as "%00".
    return c != '\0' && strchr(kept, c) != nullptr;
}

} // namespace

std::string FormEncode(std::string_view text, bool strict)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 2 + 1);
    for (char byte : text) {
        // Escapes work on the unsigned byte, so 0xE9 is "%E9".
        const unsigned char c = static_cast<unsigned char>(byte);
        if (Keeps(c, strict)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

} // namespace lumo::http

namespace {

// A null result means either null input, which is silent, or a failed allocation, which is
// reported.
char *EncodeToHeap(const char *text, bool strict)
{
    if (text == nullptr)
        return nullptr;
    char *encoded = nullptr;
    try {
        encoded = lumo::http::CopyToHeap(lumo::http::FormEncode(text, strict));
    } catch (const std::bad_alloc &) {
        encoded = nullptr;
    }
    if (encoded == nullptr)
        lumo::http::ReportOutOfMemory("Can't allocate memory to fix HTTP request - Out of memory");
    return encoded;
}

} // namespace

extern "C" char *encodeURL(const char *text)
{
    return EncodeToHeap(text, false);
}

extern "C" char *encodeFormComponent(const char *text)
{
    return EncodeToHeap(text, true);
}
