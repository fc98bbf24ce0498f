// Dynamic pairs as the page fetch calls them: one capture per response, the
// request target of the main page and the pairs of a POST body.
#include "DynPairsInternal.h"

#include "LumoZepMsg.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace lumo::http::dyn {

namespace {

// Parses every token that holds `keyword` into a new list; null when the
// list cannot be made. Tokens that fail to parse add nothing (logged).
List ParseTokens(const std::vector<const char *> &tokens, const char *keyword)
{
    List list = ListCreate();
    if (list == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "parseDYN: Can't allocate list on NVPs - Out of memory");
        RaiseOutOfMemoryEvent();
        return nullptr;
    }
    for (const char *token : tokens) {
        // The same test as in AnyToken, so tokens without the keyword never reach parseDYN. Null
        // entries are skipped.
        if (token != nullptr && strstr(token, keyword) != nullptr)
            parseDYN(token, keyword, list);
    }
    return list;
}

// Lets callers tell "no dynamic pairs here" from "the list could not be made" before any list
// exists.
bool AnyToken(const std::vector<const char *> &tokens, const char *keyword)
{
    for (const char *token : tokens) {
        if (token != nullptr && strstr(token, keyword) != nullptr)
            return true;
    }
    return false;
}

} // namespace

} // namespace lumo::http::dyn

using namespace lumo::http::dyn;

// Returns the name list as an opaque handle for the two calls below. Null stands for nothing to
// capture as well as for failure; both calls accept it, so the caller need not tell them apart.
extern "C" void *httpDynamicCaptureStart(PageBlock *page)
{
    try {
        const std::vector<const char *> tokens = QueryNameValueTokens(page);
        if (!AnyToken(tokens, "DynName"))
            return nullptr;
        List list = ParseTokens(tokens, "DynName");
        // A list without names has nothing to capture and is dropped at once. The return below
        // depends on freeDynamicNVPs leaving null in `list`.
        if (list != nullptr && ListNumItems(list) == 0)
            freeDynamicNVPs(&list);
        return list;
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Can't allocate memory for Dynamic Content - Out of Memory");
        RaiseOutOfMemoryEvent();
        return nullptr;
    }
}

extern "C" void httpDynamicCaptureLine(void *capture, const char *line)
{
    // The result is ignored because captureDYN reports a memory shortage itself. It skips names
    // that already have a value, so the first line with a match wins.
    if (capture != nullptr)
        captureDYN(line, static_cast<List>(capture));
}

// Ends the capture: the list is freed whether or not the text could be made, and the handle must
// not be used again. The caller owns the text, which is null on failure.
extern "C" char *httpDynamicCaptureFinish(void *capture)
{
    if (capture == nullptr)
        return nullptr;
    List list = static_cast<List>(capture);
    char *text = nullptr;
    dumpDYNContent(list, &text);
    freeDynamicNVPs(&list);
    return text;
}

// Returns 1 with the new target in `rebuilt`, 0 when the plain target stands, or -1 on failure.
extern "C" int httpDynamicRequestTarget(PageBlock *page, const char *target, char **rebuilt)
{
    if (rebuilt == nullptr)
        return -1;
    *rebuilt = nullptr;
    if (page == nullptr || target == nullptr)
        return -1;
    // Only the main page's target carries pairs.
    if (page->mainPage == 0)
        return 0;
    List list = nullptr;
    try {
        const std::vector<const char *> tokens = QueryNameValueTokens(page);
        if (!AnyToken(tokens, "DynNVP"))
            return 0;
        list = ParseTokens(tokens, "DynNVP");
    } catch (const std::bad_alloc &) {
        list = nullptr;
    }
    if (list == nullptr) {
        // Either the list could not be made or the token scan ran out of
        // memory; the caller sends the plain target.
        return -1;
    }
    int result = 0;
    if (ListNumItems(list) > 0) {
        // Has to run before the count, which reads the items' `used` flags as they stand after
        // this call. With three valued items and one of them used, two go to appendDYNToPath; with
        // all used, `rebuilt` stays null and the result is 0.
        dumpDYN(list, page);
        int unmarked = 0;
        for (auto *item = static_cast<DynamicNvp *>(ListFirst(list)); item != nullptr;
             item = static_cast<DynamicNvp *>(ListNext(item)))
            unmarked += item->used == 0 && item->value != nullptr ? 1 : 0;
        if (unmarked > 0) {
            result = appendDYNToPath(list, rebuilt, page, target) == 0 ? 1 : -1;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Added %d dynamic pair(s) to the request target", unmarked);
        }
    }
    freeDynamicNVPs(&list);
    return result;
}

extern "C" int httpDynamicFormPairs(PageBlock *page, const char *const *tokens, int count, HttpFormPairSink sink,
                                    void *context)
{
    if (tokens == nullptr || count <= 0 || sink == nullptr)
        return 0;
    List list = nullptr;
    try {
        list = ParseTokens(std::vector<const char *>(tokens, tokens + count), "DynNVP");
    } catch (const std::bad_alloc &) {
        list = nullptr;
    }
    // The only failure reported to the caller; when dumpDYN fails, no pair is handed over and the
    // result is still 0.
    if (list == nullptr)
        return -1;
    int handed = 0;
    if (ListNumItems(list) > 0 && dumpDYN(list, page) == 0) {
        for (auto *item = static_cast<DynamicNvp *>(ListFirst(list)); item != nullptr;
             item = static_cast<DynamicNvp *>(ListNext(item))) {
            // The reverse of the request target's choice: here the used items count, there the
            // unused ones.
            if (item->used != 0 && item->name != nullptr && item->value != nullptr) {
                // Both strings belong to the list freed below, so a sink that wants to keep them
                // must copy them.
                sink(context, item->name, item->value);
                ++handed;
            }
        }
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%d dynamic pair(s) replace form values", handed);
    freeDynamicNVPs(&list);
    return 0;
}
