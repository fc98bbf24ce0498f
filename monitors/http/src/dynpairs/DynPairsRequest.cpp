// Dynamic pairs on the way out: marking the pairs that the form or the
// query's name=value tokens already name, and adding the others to the main
// page's request target.
#include "DynPairsInternal.h"

#include "LumoZepMsg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lumo::http::dyn {

namespace {

// The unreserved characters of a URI plus "+", so a "+" in a pair reaches the server as it stands
// and not as %2B. The explicit ranges keep the result independent of the locale.
bool Unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+';
}

bool HexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool NamedByForm(const HtmlForm *form, const char *name)
{
    if (form == nullptr)
        return false;
    // The count is capped at the size of the name array, so a form that counts more fields than it
    // can hold is not read past its end.
    const int fields = std::min(form->fieldCount, HTML_FORM_MAX_FIELDS);
    for (int i = 0; i < fields; ++i) {
        if (form->fieldNames[i] != nullptr && strcmp(form->fieldNames[i], name) == 0)
            return true;
    }
    return false;
}

// Compares the text before the first "=", byte for byte and without decoding: "user=a=b" names
// user, and a token without "=" names nothing.
bool NamedByToken(const std::vector<const char *> &tokens, const char *name)
{
    const std::string_view wanted(name);
    for (const char *token : tokens) {
        const std::string_view text(token);
        const size_t equals = text.find('=');
        if (equals != std::string_view::npos && text.substr(0, equals) == wanted)
            return true;
    }
    return false;
}

} // namespace

void AppendTargetEncoded(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a byte from 0x80 up would otherwise be negative and index outside the
        // hex digits. The byte 0xC3 becomes %C3.
        const auto c = static_cast<unsigned char>(text[i]);
        // "a b&c" becomes "a%20b%26c" and "a%20b" stays as it is. A "%" without two hex digits
        // after it is itself encoded, so "100%" becomes "100%25".
        if (Unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '%' && i + 2 < text.size() && HexDigit(static_cast<unsigned char>(text[i + 1])) &&
                   HexDigit(static_cast<unsigned char>(text[i + 2]))) {
            // Only the "%" goes out here; its two hex digits are unreserved and follow in the next
            // two rounds.
            out.push_back('%');  // already an escape: sent as it came
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
}

} // namespace lumo::http::dyn

using namespace lumo::http::dyn;

// Marks pairs but removes none and clears no earlier mark. It has to run before appendDYNToPath,
// which leaves out the marked pairs; otherwise a name already sent by the form would be added to
// the target as well.
extern "C" int dumpDYN(List list, PageBlock *page)
{
    if (!HasItems(list, 4))
        return -1;
    // No exception may leave a function with C linkage, so running out of memory becomes -1. The
    // tokens are gathered before the first mark, so that failure leaves the list unchanged.
    try {
        const std::vector<const char *> tokens = QueryNameValueTokens(page);
        const HtmlForm *form = page != nullptr ? page->form : nullptr;
        int marked = 0;
        for (auto *item = static_cast<DynamicNvp *>(ListFirst(list)); item != nullptr;
             item = static_cast<DynamicNvp *>(ListNext(item))) {
            if (item->name == nullptr)
                continue;
            if (NamedByForm(form, item->name) || NamedByToken(tokens, item->name)) {
                item->used = 1;
                ++marked;
            }
        }
        LumoZepMsgLog(LumoZepMSG_DEBUG, "dumpDYN: %d of %u dynamic pair(s) go with the form", marked,
                      ListNumItems(list));
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "dumpDYN: Out of memory");
        RaiseOutOfMemoryEvent();
        return -1;
    }
    return 0;
}

// On 0, *out holds a heap copy that the caller must free; on -1 it is null, provided out itself
// was given. The list must hold an item even for a page that gets no pairs.
extern "C" int appendDYNToPath(List list, char **out, PageBlock *page, const char *path)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (!HasItems(list, 1))
        return -1;
    if (page == nullptr)
        return -1;
    if (path == nullptr)
        path = page->url;
    if (path == nullptr)
        return -1;
    try {
        std::string target(path);
        // Only the main page gets the pairs. Any other page gets a plain copy of its path, which
        // still counts as success.
        if (page->mainPage != 0) {
            std::string pairs;
            for (auto *item = static_cast<DynamicNvp *>(ListFirst(list)); item != nullptr;
                 item = static_cast<DynamicNvp *>(ListNext(item))) {
                // A marked pair already travels with the form or the query, and an item without a
                // value has nothing to put after the "=".
                if (item->used != 0 || item->name == nullptr || item->value == nullptr)
                    continue;
                if (!pairs.empty())
                    pairs.push_back('&');
                AppendTargetEncoded(pairs, item->name);
                pairs.push_back('=');
                AppendTargetEncoded(pairs, item->value);
            }
            if (!pairs.empty()) {
                // With the pair x=1, "/a" becomes "/a?x=1", "/a?b=2" becomes "/a?b=2&x=1", and
                // "/a?" becomes "/a?x=1" without a second separator.
                const char last = target.empty() ? '\0' : target.back();
                if (target.find('?') == std::string::npos)
                    target.push_back('?');
                else if (last != '?' && last != '&')
                    target.push_back('&');
                target.append(pairs);
            }
        }
        *out = CopyToHeap(target);
    } catch (const std::bad_alloc &) {
        *out = nullptr;
    }
    // Both ways of running out of memory end here: an exception while the strings grow, and a null
    // from the final copy.
    if (*out == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "appendDYNToPath: Out of memory");
        RaiseOutOfMemoryEvent();
        return -1;
    }
    return 0;
}
