// Previous values: the elements named in PreviousFields are kept from one
// poll and forwarded with the next one under the prefix "previous".
#include "LumoForward.h"
#include "ForwardInternal.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "LumoStatus.h"
#include "LumoZepMsg.h"

extern "C" {
// The text and its count are set and cleared together; store_previous_elements copies nothing
// unless both are present.
char *previousFieldsText = nullptr;
int previousFieldsCount = 0;
}

namespace {

// Holds the list processing mutex for a scope (recursive).
class ListLock {
public:
    // A failed lock does not stop the scope from running; it is only remembered, so that the
    // destructor releases exactly what was taken.
    ListLock() : locked_(list_pairs_lock() == 0) {}
    ~ListLock()
    {
        if (locked_)
            list_pairs_unlock();
    }
    // A copy would release the same lock a second time.
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;

private:
    bool locked_;
};

// Logs, posts the status event and returns -1, so a caller can report and fail in one return
// statement.
int OutOfMemory(const char *message)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", message);
    post_status_event("Out of memory.", 4, "VDX");
    return -1;
}

} // namespace

extern "C" void previousFieldsClear(void)
{
    free(previousFieldsText);
    previousFieldsText = nullptr;
    previousFieldsCount = 0;
}

// The old setting is cleared first, so a null text, "NONE" or a failed copy leaves no fields
// selected. "NONE" is compared with regard to case.
extern "C" int previousFieldsSet(const char *text)
{
    previousFieldsClear();
    if (text == nullptr || strcmp(text, "NONE") == 0)
        return 0;
    char *copy = strdup(text);
    if (copy == nullptr)
        return -1;
    // Entries are the non-empty pieces between "<" characters.
    int count = 0;
    // For "<status><host>" the pieces are "", "status>" and "host>". The empty one before the
    // first "<" is skipped, which gives a count of 2.
    for (const char *piece = copy; *piece != '\0';) {
        const char *end = strchr(piece, '<');
        const size_t length = end != nullptr ? size_t(end - piece) : strlen(piece);
        if (length > 0)
            ++count;
        if (end == nullptr)
            break;
        piece = end + 1;
    }
    previousFieldsText = copy;
    previousFieldsCount = count;
    return 0;
}

// Fills *history with copies of the selected elements. A new list is made even when no fields are
// configured, so an empty history is a success. On a failure half way the partial list stays in
// *history for the caller to free, as AddHistory does.
extern "C" int store_previous_elements(List *list, List *history)
{
    ListLock lock;
    if (history == nullptr)
        return -1;
    *history = ListCreate();
    if (*history == nullptr)
        return OutOfMemory("Failed to allocate memory for internal history list holder");
    if (previousFieldsCount <= 0 || previousFieldsText == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Number of elements to duplicate is zero");
        return 0;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Duplicating up to %d elements", previousFieldsCount);
    if (list == nullptr || *list == nullptr)
        return 0;
    // Walked item by item (never by name), so repeated names cannot loop.
    for (auto *pair = static_cast<list_pairs *>(ListFirst(*list)); pair != nullptr;
         pair = static_cast<list_pairs *>(ListNext(pair))) {
        if (pair->name == nullptr || pair->value == nullptr)
            continue;
        // The brackets make the match cover the whole name: "host" becomes "<host>", which is not
        // found inside "<hostIP>". An entry therefore needs both brackets to be recognised.
        const std::string key = "<" + lumo::forward::PrefixedName("", pair->name, FORWARD_NAME_MAX) + ">";
        if (strstr(previousFieldsText, key.c_str()) == nullptr)
            continue;
        if (LumoZepMsgEnabled(LumoZepMSG_DEBUG))
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Storing %s=%s in Previous elements", pair->name,
                          lumo::forward::LoggableValue(pair->name, pair->value).c_str());
        // list_pairs_add has already posted "Out of memory." for a failure.
        if (list_pairs_add(history, pair->name, pair->value, 1) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to duplicate element for list");
            return -1;
        }
    }
    return 0;
}

// Copies every usable pair to the result under its prefixed name, so "status" arrives as
// "previousstatus". The history itself is left unchanged and stays the caller's to free. Elements
// added before a failure remain in the list.
extern "C" int add_previous_elements(List history, List *list, const char *prefix)
{
    ListLock lock;
    if (history == nullptr)
        return 0;
    for (auto *pair = static_cast<list_pairs *>(ListFirst(history)); pair != nullptr;
         pair = static_cast<list_pairs *>(ListNext(pair))) {
        if (pair->name == nullptr || pair->value == nullptr)
            continue;
        const std::string name = lumo::forward::PrefixedName(prefix, pair->name, FORWARD_NAME_MAX);
        // list_pairs_add has already posted "Out of memory." for a failure.
        if (list_pairs_add(list, name.c_str(), pair->value, 1) != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to add history element for list");
            return -1;
        }
    }
    return 0;
}
