// fromURL and splitHostPort: a URL split into scheme flag, host, port and path.
#include "HttpUrl.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <cstdlib>
#include <new>
#include <string>

using lumo::http::CopyToHeap;
using lumo::http::RaiseOutOfMemoryEvent;
using lumo::http::StartsWithNoCase;

namespace {

// Splits a URL into scheme flag, host, port and path. fromURL matches the scheme, hands the text
// behind it to splitHostPort and supplies the default port when none was written; text without a
// scheme comes back whole as the path. splitHostPort reads the host up to a delimiter, then the
// port digits, then the path without its fragment. With valid output pointers, both clear the
// outputs first and return malloc'd strings that the caller frees, or nulls and port 0 on failure.
constexpr int kOutOfMemory = -1;
// Kept apart from kOutOfMemory so that fromURL logs the right cause and raises no memory event for
// a bad port.
constexpr int kBadPort = -2;

// The terminator counts as an end, so the scanning loop needs no length check.
bool EndsHost(char c)
{
    return c == '\0' || c == ':' || c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t';
}

// What may follow the port digits of an http or https URL.
bool EndsPort(const char *text)
{
    return *text == '\0' || *text == '/' || *text == '?' || *text == '#' ||
           StartsWithNoCase(text, "http:") || StartsWithNoCase(text, "https:");
}

void Clear(char **host, int *port, char **path)
{
    if (host != nullptr) {
        free(*host);
        *host = nullptr;
    }
    if (path != nullptr) {
        free(*path);
        *path = nullptr;
    }
    if (port != nullptr)
        *port = 0;
}

struct Scheme {
    const char *prefix;
    int flag;
    int defaultPort;
    // Non-zero lets any text follow the port and keeps it as the path.
    int rtsp;
};

// No prefix here begins another, so the order of the entries does not affect the match.
constexpr Scheme kSchemes[] = {
    {"http://", 0, 80, 0},
    {"https://", 1, 443, 0},
    {"rtsp://", -1, 554, 1},
};

} // namespace

extern "C" int splitHostPort(const char *rest, int rtsp, char **host, int *port, char **path)
{
    if (host == nullptr || port == nullptr || path == nullptr)
        return kOutOfMemory;
    *host = nullptr;
    *path = nullptr;
    *port = 0;
    if (rest == nullptr)
        return kOutOfMemory;

    size_t at = 0;
    while (!EndsHost(rest[at]))
        ++at;
    const std::string_view hostText(rest, at);

    int portValue = 0;
    if (rest[at] == ':') {
        size_t digitsEnd = at + 1;
        long value = 0;
        bool tooLong = false;
        while (rest[digitsEnd] >= '0' && rest[digitsEnd] <= '9') {
            // Accumulation stops once the value passes 65535, so it never exceeds 655359 and
            // cannot overflow a long, however many digits follow.
            if (value > 65535)
                tooLong = true;  // keep scanning, the value is refused anyway
            else
                value = value * 10 + (rest[digitsEnd] - '0');
            ++digitsEnd;
        }
        // A colon without digits, as in "h:/x", is accepted and leaves the port 0 for fromURL to
        // fill in.
        const bool hasDigits = digitsEnd > at + 1;
        // The digits are the port only when what follows ends the authority;
        // anything else is not a port this monitor can connect to.
        if (!rtsp && !EndsPort(rest + digitsEnd))
            return kBadPort;
        if (hasDigits) {
            if (tooLong || value < 1 || value > 65535)
                return kBadPort;
            portValue = static_cast<int>(value);
        }
        at = digitsEnd;
    }

    const char *after = rest + at;
    try {
        std::string pathText;
        if (*after == '/' || (rtsp && *after != '\0') || StartsWithNoCase(after, "http:") ||
            StartsWithNoCase(after, "https:")) {
            pathText = after;
        } else if (*after == '?') {
            // A query right after the authority belongs to the root path.
            pathText = std::string("/") + after;
        } else {
            pathText = "/";
        }
        // A fragment is never part of what is requested.
        const size_t fragment = pathText.find('#');
        // Only an rtsp rest that starts with "#" can become empty here, hence the root path set
        // below.
        if (fragment != std::string::npos)
            pathText.erase(fragment);
        if (pathText.empty())
            pathText = "/";
        *host = CopyToHeap(hostText);
        *path = CopyToHeap(pathText);
    } catch (const std::bad_alloc &) {
    }
    // One copy may have succeeded while the other failed; Clear frees it so the caller gets both
    // or neither.
    if (*host == nullptr || *path == nullptr) {
        Clear(host, port, path);
        return kOutOfMemory;
    }
    *port = portValue;
    return 0;
}

extern "C" int fromURL(const char *url, char **host, int *port, char **path, int *schemeFlag)
{
    if (host == nullptr || port == nullptr || path == nullptr)
        return -1;
    *host = nullptr;
    *path = nullptr;
    *port = 0;
    if (url == nullptr)
        return -1;

    const Scheme *scheme = nullptr;
    const char *rest = nullptr;
    int flag = 0;
    for (const Scheme &candidate : kSchemes) {
        if (StartsWithNoCase(url, candidate.prefix)) {
            scheme = &candidate;
            rest = url + strlen(candidate.prefix);
            flag = candidate.flag;
            break;
        }
    }
    // Declared outside the block because scheme points to it until the end of the function.
    Scheme relative{"//", 0, 0, 0};
    // On a page with flag 1, "//cdn/x" gets port 443; without a usable flag the build's scheme
    // decides.
    if (scheme == nullptr && url[0] == '/' && url[1] == '/') {
        // Protocol-relative: the scheme of the page it came from.
        flag = schemeFlag != nullptr && (*schemeFlag == 0 || *schemeFlag == 1) ? *schemeFlag
                                                                               : httpBuildScheme();
        relative.flag = flag;
        relative.defaultPort = flag == 1 ? 443 : 80;
        scheme = &relative;
        rest = url + 2;
    }

    // The scheme flag is left as it was, so the caller's current scheme still holds for a relative
    // link.
    if (scheme == nullptr) {
        // A relative link: all of it is the path.
        *path = CopyToHeap(url);
        if (*path == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process URL '%s' - Out of memory", url);
            RaiseOutOfMemoryEvent();
            return -1;
        }
        return 0;
    }

    const int split = splitHostPort(rest, scheme->rtsp, host, port, path);
    if (split == kBadPort) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid port in URL '%s'", url);
        return -1;
    }
    if (split != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process URL '%s' - Out of memory", url);
        RaiseOutOfMemoryEvent();
        return -1;
    }
    // Zero can only mean that no port was written, since ":0" is refused as a bad port.
    if (*port == 0)
        *port = scheme->defaultPort;
    if (schemeFlag != nullptr)
        *schemeFlag = flag;
    return 0;
}
