// Dynamic pairs: capturing the values of the DynName names from the lines of
// a response, and writing the captured pairs as the "DynNVP" text.
#include "DynPairsInternal.h"

#include "LumoZepMsg.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace lumo::http::dyn {

namespace {

bool AllowedBefore(char c)
{
    return c == '?' || c == '&' || c == '"' || c == '\'' || c == '/';
}

// Characters that continue a name: a name found inside a longer word is not
// that name ("sid" inside "sidx").
bool NameCharacter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Control bytes end a value too: the value travels in a transaction-mode
// output line, whose layout a line end or a separator byte would break.
bool ValueEnd(unsigned char c)
{
    return c == '\0' || c == '&' || c == ';' || c == '"' || c == '\'' || c == '?' || c < 0x20 || c == 0x7f;
}

// The first occurrence of `name` in `line` that stands where a parameter
// or attribute name can stand, or null.
const char *FindName(const char *line, const char *name, size_t length)
{
    for (const char *at = strstr(line, name); at != nullptr; at = strstr(at + 1, name)) {
        const bool before = at == line || AllowedBefore(at[-1]);
        const bool after = !NameCharacter(static_cast<unsigned char>(at[length]));
        if (before && after)
            return at;
    }
    return nullptr;
}

// Captures the item's value from `line`; false only when memory runs out.
bool Capture(DynamicNvp *item, const char *line)
{
    const size_t length = strlen(item->name);
    const char *at = FindName(line, item->name, length);
    if (at == nullptr)
        return true;
    const char *equals = strchr(at + length, '=');
    if (equals == nullptr)
        return true;
    const char *start = equals + 1;
    // An attribute value in quotes: the closing quote ends it.
    if (*start == '"' || *start == '\'')
        ++start;
    const char *end = start;
    while (!ValueEnd(static_cast<unsigned char>(*end)))
        ++end;
    item->value = CopyToHeap(std::string_view(start, static_cast<size_t>(end - start)));
    if (item->value == nullptr)
        return false;
    // The value may be a session secret: its length only.
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Captured dynamic value for %s (%zu bytes)", item->name,
                  static_cast<size_t>(end - start));
    return true;
}

} // namespace

} // namespace lumo::http::dyn

using namespace lumo::http::dyn;

extern "C" int captureDYN(const char *line, List list)
{
    if (list == nullptr || ListNumItems(list) == 0)
        return -1;
    if (line == nullptr)
        return 0;
    for (auto *item = static_cast<DynamicNvp *>(ListFirst(list)); item != nullptr;
         item = static_cast<DynamicNvp *>(ListNext(item))) {
        if (item->value != nullptr || item->name == nullptr || item->name[0] == '\0')
            continue;
        if (!Capture(item, line)) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Can't allocate memory for Dynamic Content - Out of Memory");
            RaiseOutOfMemoryEvent();
            return -1;
        }
    }
    return 0;
}

extern "C" int dumpDYNContent(List list, char **out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (!HasItems(list, 7))
        return -1;
    try {
        std::string text;
        int left = 0;
        for (auto *item = static_cast<DynamicNvp *>(ListFirst(list)); item != nullptr;
             item = static_cast<DynamicNvp *>(ListNext(item))) {
            if (item->name == nullptr || item->value == nullptr)
                continue;
            const size_t size = strlen(item->name) + 1 + strlen(item->value) + 1;
            // Cut at a pair boundary: a half pair would hand the next step a
            // wrong value.
            if (left > 0 || text.size() + size > DYN_CONTENT_MAX) {
                ++left;
                continue;
            }
            text.append(item->name).append("~").append(item->value).append(";");
        }
        if (left > 0)
            LumoZepMsgLog(LumoZepMSG_WARNING, "DynNVP text limited to %d characters - %d pair(s) left out",
                          DYN_CONTENT_MAX, left);
        *out = CopyToHeap(text);
    } catch (const std::bad_alloc &) {
        *out = nullptr;
    }
    if (*out == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Can't allocate memory for DynNVP token - Out of memory");
        RaiseOutOfMemoryEvent();
        return -1;
    }
    return 0;
}
