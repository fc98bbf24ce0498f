// Dynamic pairs: reading the DynNVP / DynName tokens into lists, freeing
// them, and the small pieces the other dynamic-pair sources share.
#include "DynPairsInternal.h"

#include "LumoZepMsg.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace lumo::http::dyn {

// The callers pass bases three apart, so the number in the log names both the caller and the
// cause: appendDYNToPath passes 1 and can log 1 to 3, dumpDYN passes 4 and can log 4 to 6.
bool HasItems(List list, int first)
{
    int reason = 0;
    if (list == nullptr)
        reason = first;
    else if (ListNumItems(list) == 0)
        reason = first + 1;
    else if (ListFirst(list) == nullptr)
        reason = first + 2;
    if (reason == 0)
        return true;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "dumpDYN: No Dynamic NVPs to forward (%d)", reason);
    return false;
}

namespace {

// Appends one item; false when memory runs out (nothing appended then).
bool AppendItem(List list, std::string_view name, const std::string_view *value)
{
    auto *item = static_cast<DynamicNvp *>(ListAlloc(sizeof(DynamicNvp)));
    if (item == nullptr)
        return false;
    item->name = CopyToHeap(name);
    item->value = value != nullptr ? CopyToHeap(*value) : nullptr;
    item->used = 0;
    // A null value is normal for an item read without values, so it counts as a failure only when
    // a value was asked for. The copy that did succeed is freed with the item.
    if (item->name == nullptr || (value != nullptr && item->value == nullptr)) {
        free(item->name);
        free(item->value);
        ListFree(item, nullptr);
        return false;
    }
    // Adding at the tail keeps the token's order, which later becomes the order of the pairs in
    // the request target.
    ListInsertAfter(list, item, ListTail(list));
    return true;
}

} // namespace

} // namespace lumo::http::dyn

using namespace lumo::http::dyn;

extern "C" int parseDYN(const char *token, const char *keyword, List list)
{
    const char *found = nullptr;
    // An empty keyword would match at the start of any token, so it is treated as not found. The
    // keyword may stand anywhere in the token.
    if (token != nullptr && keyword != nullptr && *keyword != '\0')
        found = strstr(token, keyword);
    if (found == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "No Dynamic NVPs defined");
        return -1;
    }
    const char *cursor = found + strlen(keyword);
    if (*cursor != '(') {
        LumoZepMsgLog(LumoZepMSG_ERROR, "parseDYN: No Opening bracket in the dynNVP definition");
        return -1;
    }
    // The list is checked only after the syntax, so a missing definition or bracket is logged even
    // when there is no list to fill.
    if (list == nullptr)
        return -1;
    ++cursor;
    // Only DynNVP items carry a value. With another keyword the whole item is the name and the
    // value stays null, and appendDYNToPath later passes over such items.
    const bool withValues = strcmp(keyword, "DynNVP") == 0;
    int added = 0;
    // "DynNVP(a~1;b~2;)" gives a=1 and b=2, while "DynNVP(a~1;b~2)" gives only a=1. The ")" is
    // looked for just at the start of an item, so a value may contain one: "a~f(x);" gives f(x).
    while (*cursor != '\0' && *cursor != ')') {
        const char *end = strchr(cursor, ';');
        if (end == nullptr)
            break;  // an item without its ";" ends the list
        const std::string_view item(cursor, static_cast<size_t>(end - cursor));
        std::string_view name = item;
        std::string_view value;
        if (withValues) {
            // The "~" must belong to this item, not to one after its ";".
            const size_t tilde = item.find('~');
            // An item without "~" ends the reading rather than being skipped. The items before it
            // stay on the list and the result is still 0.
            if (tilde == std::string_view::npos)
                break;
            name = item.substr(0, tilde);
            // The split is at the first "~", so "a~b~c" gives the name a and the value b~c. An
            // empty value is kept as an empty text, not as null.
            value = item.substr(tilde + 1);
        }
        if (!name.empty()) {
            // On failure the items already added stay on the list, so its owner still has to free
            // it after a -1.
            if (!AppendItem(list, name, withValues ? &value : nullptr)) {
                LumoZepMsgLog(LumoZepMSG_ERROR, "parseDYN: Can't allocate list on NVPs - Out of memory");
                RaiseOutOfMemoryEvent();
                return -1;
            }
            ++added;
        }
        cursor = end + 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "parseDYN: %d %s item(s) read", added, keyword);
    return 0;
}

// Frees one item with both of its texts. A missing name or value is only logged, as items read
// without values have a null one.
extern "C" void freeNVPnode(DynamicNvp *item)
{
    if (item == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "freeNVPnode(): mynvp is NULL");
        return;
    }
    if (item->name == nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "freeNVPnode(): mynvp->name is NULL");
    if (item->value == nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "freeNVPnode(): mynvp->value is NULL");
    free(item->name);
    free(item->value);
    ListFree(item, nullptr);
}

namespace {
void DestroyItem(void *item, void *)
{
    freeNVPnode(static_cast<DynamicNvp *>(item));
}
} // namespace

// Takes the address of the list pointer so that it can be cleared after the list is destroyed. A
// second call then finds null and does no more than log.
extern "C" void freeDynamicNVPs(List *holder)
{
    if (holder == nullptr || *holder == nullptr) {
        LumoZepMsgLog(LumoZepMSG_INFO, "freeDynamicNVPs(): NVP is NULL");
        return;
    }
    ListDestroy(*holder, DestroyItem, nullptr);
    *holder = nullptr;
}
