// Shared text helpers of the URL toolkit and the build's scheme.
#include "HttpUrl.h"
#include "UrlInternal.h"

#include "LumoStatus.h"
#include "LumoZepMsg.h"

#include <atomic>
#include <cstdlib>

namespace lumo::http {

// Supplies the URL code with locale-free comparison, malloc'd copies and the out-of-memory report,
// and holds the build's scheme in one atomic flag from which the default port is derived.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = LowerAscii(c);
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    // The length test must come first, since the loop indexes text by the prefix's length.
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerAscii(text[i]) != LowerAscii(prefix[i]))
            return false;
    }
    return true;
}

char *CopyToHeap(std::string_view text)
{
    // The extra byte holds the terminator, so even empty text gets a block and null can only mean
    // that memory ran out.
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy == nullptr)
        return nullptr;
    if (!text.empty())
        memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void ReportOutOfMemory(const char *line)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", line);
    RaiseOutOfMemoryEvent();
}

void RaiseOutOfMemoryEvent()
{
    post_status_event("Out of memory.", 4, "VDX");
}

} // namespace lumo::http

namespace {
// Set once at start-up, read by every worker afterwards.
std::atomic<int> buildScheme{1};
} // namespace

extern "C" void httpSetBuildScheme(int https)
{
    // Any non-zero value is stored as 1, which lets readers compare with 1. Relaxed order is
    // enough because the flag publishes no other data.
    buildScheme.store(https ? 1 : 0, std::memory_order_relaxed);
}

extern "C" int httpBuildScheme(void)
{
    return buildScheme.load(std::memory_order_relaxed);
}

extern "C" int httpBuildDefaultPort(void)
{
    return httpBuildScheme() == 1 ? 443 : 80;
}
