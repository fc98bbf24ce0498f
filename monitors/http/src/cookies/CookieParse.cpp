// Reading one Set-Cookie line into a cookie record, and the rules of where
// a cookie may go.
#include "HttpCookies.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

using lumo::http::CopyToHeap;
using lumo::http::LowerAscii;
using lumo::http::StartsWithNoCase;

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Strips the four IsSpace characters from both ends without copying: the result points into the
// caller's text and lives no longer than it does. Text made up of spaces alone comes back empty,
// which is how ReadCookie finds a blank name.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Bytes that would break the request line or header they are sent in.
bool HasControlBytes(std::string_view text)
{
    for (const char c : text) {
        // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and count
        // as below 0x20. The cast keeps such bytes allowed.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

bool IsAddress(std::string_view host)
{
    if (host.find(':') != std::string_view::npos || (!host.empty() && host.front() == '['))
        return true;
    for (const char c : host) {
        if (!(c >= '0' && c <= '9') && c != '.')
            return false;
    }
    return !host.empty();
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    // The size test turns the prefix comparison into equality; without it "example.com.au" would
    // equal "example.com".
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

// A Domain attribute the setting host may use: the host lies inside it,
// it is not a bare top-level name, and an address host names only itself.
bool DomainAllowed(std::string_view host, std::string_view domain)
{
    // Equality comes first so that a host without dots, such as "localhost", and an address may
    // still name themselves; the two tests below would refuse them.
    if (EqualNoCase(host, domain))
        return true;
    if (IsAddress(host))
        return false;
    if (domain.find('.') == std::string_view::npos)
        return false;
    // The views need not end in a null byte, so each is copied into a string before it goes
    // through the C interface.
    return cookieDomainMatch(std::string(host).c_str(), std::string(domain).c_str()) == 1;
}

// Max-Age: optional "-" and digits; the expiry it gives from `now`.
bool MaxAgeExpiry(std::string_view text, int64_t now, int64_t &expiry)
{
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    int64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Further digits are still checked but no longer added once the number reaches max / 20.
        // Below that limit, ten times the number plus a digit is at most about half of the int64_t
        // range, so the step cannot overflow and a huge Max-Age stays huge.
        if (seconds < std::numeric_limits<int64_t>::max() / 20)
            seconds = seconds * 10 + (c - '0');
    }
    if (negative || seconds == 0) {
        expiry = std::numeric_limits<int64_t>::min();
        return true;
    }
    // Tests against max - seconds because the sum itself could overflow; a lifetime that does not
    // fit is held at the largest time.
    expiry = now > std::numeric_limits<int64_t>::max() - seconds ? std::numeric_limits<int64_t>::max() : now + seconds;
    return true;
}

// The pieces of a Set-Cookie line, before they become a record.
struct ParsedCookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    int secure = 0;
    int expiryState = COOKIE_EXPIRY_NONE;
    int64_t expiry = 0;
};

// Reads the text after "Set-Cookie:"; false for a line that holds no cookie.
bool ReadCookie(std::string_view text, int64_t now, ParsedCookie &out)
{
    // Splits at each ";" into views of the caller's text. The loop pushes before it tests, so
    // there is at least one part and front() is valid even for empty text. A trailing ";" adds an
    // empty part, whose empty attribute name matches nothing below.
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t semicolon = text.find(';');
        parts.push_back(text.substr(0, semicolon));
        if (semicolon == std::string_view::npos)
            break;
        text.remove_prefix(semicolon + 1);
    }
    const std::string_view pair = parts.front();
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
        return false;
    // Only the first "=" splits the pair, so "a=b=c" gives the name "a" and the value "b=c". An
    // empty value is accepted, an empty name is not. `out` is written only after these checks.
    const std::string_view name = Trim(pair.substr(0, equals));
    const std::string_view value = Trim(pair.substr(equals + 1));
    if (name.empty() || HasControlBytes(name) || HasControlBytes(value))
        return false;
    out.name.assign(name);
    out.value.assign(value);

    // Every attribute is read, whatever stands before it; unknown ones
    // (HttpOnly, SameSite ...) are skipped.
    bool haveMaxAge = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string_view attribute = Trim(parts[i]);
        const size_t split = attribute.find('=');
        // With no "=", split is npos and substr takes the whole attribute, so a bare "Secure" is
        // found by the same comparison as "secure=1".
        const std::string attributeName = LowerAscii(Trim(attribute.substr(0, split)));
        const std::string_view attributeValue =
            split == std::string_view::npos ? std::string_view() : Trim(attribute.substr(split + 1));
        if (attributeName == "path") {
            // The path ends at its first space or tab. A path that is empty, relative or holds
            // control bytes becomes "/", and that also replaces a path from an earlier attribute.
            std::string_view path = attributeValue.substr(0, attributeValue.find_first_of(" \t"));
            out.path = !path.empty() && path.front() == '/' && !HasControlBytes(path) ? std::string(path)
                                                                                     : std::string("/");
        } else if (attributeName == "domain") {
            std::string_view domain = attributeValue;
            // Leading dots go because cookieDomainMatch expects "example.com", not ".example.com".
            // If nothing is left, an earlier Domain stays in force.
            while (!domain.empty() && domain.front() == '.')
                domain.remove_prefix(1);
            if (!domain.empty())
                out.domain = LowerAscii(domain);
        } else if (attributeName == "expires") {
            // Max-Age beats Expires in either order: a later Expires is skipped here, an earlier
            // one is overwritten in the max-age branch. A malformed Max-Age does not set the flag,
            // so Expires still counts.
            if (haveMaxAge)
                continue;
            int64_t seconds = 0;
            if (parseCookieDate(std::string(attributeValue).c_str(), &seconds) == 0) {
                out.expiryState = COOKIE_EXPIRY_READABLE;
                out.expiry = seconds;
            } else {
                out.expiryState = COOKIE_EXPIRY_UNREADABLE;
            }
        } else if (attributeName == "max-age") {
            int64_t expiry = 0;
            if (MaxAgeExpiry(attributeValue, now, expiry)) {
                haveMaxAge = true;
                out.expiryState = COOKIE_EXPIRY_READABLE;
                out.expiry = expiry;
            }
        } else if (attributeName == "secure") {
            out.secure = 1;
        }
    }
    return true;
}

} // namespace

extern "C" {

// Takes records from TreeAlloc only, since TreeFree steps back to the hidden header. The strings
// go first, while the record can still be read; null strings are fine, so a half-filled record can
// be passed too.
void freeCookie(Cookie *cookie)
{
    if (cookie == nullptr)
        return;
    free(cookie->name);
    free(cookie->value);
    free(cookie->domain);
    free(cookie->path);
    TreeFree(cookie);
}

// Returns a record the caller owns and releases with freeCookie, or null when the line holds no
// cookie, its domain is refused or memory runs out. Whatever stands before the first colon is
// dropped unchecked, so picking the Set-Cookie lines is the caller's job.
Cookie *parseSetCookie(const char *line, const char *host, int64_t now)
{
    if (line == nullptr || host == nullptr || *host == '\0')
        return nullptr;
    try {
        std::string_view text(line);
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return nullptr;
        text.remove_prefix(colon + 1);
        while (!text.empty() && (text.front() == ':' || IsSpace(text.front())))
            text.remove_prefix(1);

        ParsedCookie parsed;
        if (!ReadCookie(text, now, parsed)) {
            LumoZepMsgLog(LumoZepMSG_INFO, "addCookie(): cookie without a name discarded (%zu bytes)", text.size());
            return nullptr;
        }
        const std::string hostLower = LowerAscii(host);
        if (parsed.domain.empty()) {
            parsed.domain = hostLower;
        } else if (!DomainAllowed(hostLower, parsed.domain)) {
            LumoZepMsgLog(LumoZepMSG_INFO, "addCookie(): cookie %s for domain %s refused from host %s",
                          parsed.name.c_str(), parsed.domain.c_str(), host);
            return nullptr;
        }

        Cookie *cookie = static_cast<Cookie *>(TreeAlloc(sizeof(Cookie)));
        if (cookie == nullptr)
            return nullptr;
        cookie->name = CopyToHeap(parsed.name);
        cookie->value = CopyToHeap(parsed.value);
        cookie->domain = CopyToHeap(parsed.domain);
        cookie->path = CopyToHeap(parsed.path);
        cookie->secure = parsed.secure;
        cookie->expiryState = parsed.expiryState;
        cookie->expiry = parsed.expiry;
        if (cookie->name == nullptr || cookie->value == nullptr || cookie->domain == nullptr ||
            cookie->path == nullptr) {
            freeCookie(cookie);
            return nullptr;
        }
        return cookie;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int cookieDomainMatch(const char *host, const char *domain)
{
    if (host == nullptr || domain == nullptr || *domain == '\0')
        return 0;
    const std::string_view h(host);
    const std::string_view d(domain);
    if (EqualNoCase(h, d))
        return 1;
    // The size test also guards the index below: with a host no longer than the domain, the
    // unsigned subtraction would wrap around.
    if (h.size() <= d.size() || IsAddress(h))
        return 0;
    const std::string_view tail = h.substr(h.size() - d.size());
    return h[h.size() - d.size() - 1] == '.' && EqualNoCase(tail, d) ? 1 : 0;
}

int cookiePathMatch(const char *requestPath, const char *cookiePath)
{
    if (requestPath == nullptr || cookiePath == nullptr)
        return 0;
    // Either path may be a prefix of the other (a request for "/" gets the
    // "/app" cookie too), but only at a "/" boundary: "/app" is not a prefix
    // of "/application".
    std::string_view shorter(requestPath);
    std::string_view longer(cookiePath);
    if (shorter.size() > longer.size())
        std::swap(shorter, longer);
    if (longer.substr(0, shorter.size()) != shorter)
        return 0;
    // Equal paths match, as do a shorter path that itself ends in "/" and one followed by "/" in
    // the longer path. "/app" against "/app/x" finds "/" at index 4; against "/application" it
    // finds "l" and fails.
    return longer.size() == shorter.size() || (!shorter.empty() && shorter.back() == '/') ||
                   longer[shorter.size()] == '/'
               ? 1
               : 0;
}

// Domains byte-wise; paths with fewer "/" first, equally deep ones in
// reverse byte order; then names byte-wise.
int cookieCompare(const void *a, const void *b)
{
    const Cookie *x = static_cast<const Cookie *>(a);
    const Cookie *y = static_cast<const Cookie *>(b);
    int order = strcmp(x->domain, y->domain);
    if (order != 0)
        return order;
    const std::string_view xp(x->path);
    const std::string_view yp(y->path);
    const long xs = static_cast<long>(std::count(xp.begin(), xp.end(), '/'));
    const long ys = static_cast<long>(std::count(yp.begin(), yp.end(), '/'));
    if (xs != ys)
        return xs < ys ? -1 : 1;
    order = strcmp(x->path, y->path);
    // The sign is turned round on purpose: of "/a" and "/b", equally deep, "/b" sorts first.
    if (order != 0)
        return order < 0 ? 1 : -1;
    return strcmp(x->name, y->name);
}

} // extern "C"
