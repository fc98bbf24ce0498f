// toURL: an absolute URL from host, port, page and a scheme flag.
#include "HttpUrl.h"
#include "UrlInternal.h"

#include <new>
#include <string>

using lumo::http::CopyToHeap;
using lumo::http::ReportOutOfMemory;
using lumo::http::StartsWithNoCase;
using lumo::http::View;

// Joins host, port and page into one malloc'd URL that the caller frees, taking the scheme from
// the host text, then the flag, then the build. Once url is non-null, *url is null on every
// failure.
extern "C" int toURL(const char *host, int port, const char *page, char **url, const int *schemeFlag)
{
    if (url == nullptr)
        return -1;
    *url = nullptr;
    if (host == nullptr)
        return -1;
    try {
        const std::string_view pageText = View(page);
        const std::string portText = std::to_string(port);
        std::string out;
        if (StartsWithNoCase(host, "http:") || StartsWithNoCase(host, "https:")) {
            // The host already carries a scheme (a proxy-style target): only
            // the port and the unchanged page follow.
            out.append(host).append(":").append(portText).append(pageText);
        } else {
            std::string path;
            if (pageText.empty() || pageText.front() != '/')
                path = "/";
            path.append(pageText);
            // A null flag becomes -1 and so takes the build's scheme below.
            const int flag = schemeFlag != nullptr ? *schemeFlag : -1;
            if (flag == 0) {
                out.append("http://").append(host);
                if (port != 80)
                    out.append(":").append(portText);
            } else if (flag == 1) {
                out.append("https://").append(host);
                if (port != 443)
                    out.append(":").append(portText);
            } else {
                out.append(httpBuildScheme() == 1 ? "https" : "http").append("://").append(host);
                out.append(":").append(portText);
            }
            out.append(path);
        }
        *url = CopyToHeap(out);
    } catch (const std::bad_alloc &) {
        *url = nullptr;
    }
    // A thrown bad_alloc and a null from CopyToHeap both end here, so either is reported once.
    if (*url == nullptr) {
        ReportOutOfMemory("Failed to compile URL string - Out of memory");
        return -1;
    }
    return 0;
}
