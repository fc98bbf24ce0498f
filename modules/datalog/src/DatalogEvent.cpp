// Reading the event tree: property texts, the monitor type, element values.
#include "DatalogInternal.h"

#include <cstdio>
#include <strings.h>

#include "LumoZepMsg.h"

namespace lumo::datalog {

// Reads event nodes so that callers need not care whether a property was stored as text or as a
// number. Text wins when both exist. getTimeElement builds on PropertyText and turns its empty
// result into a placeholder, while Event_isForMonitor looks up the monitor type by path from the
// event itself.
std::optional<std::string> PropertyText(QUILLHANDLE node, const char *name)
{
    if (node == nullptr)
        return std::nullopt;
    if (auto *text = static_cast<const char *>(Quill_getProperty(node, name, STRING_TYPE)))
        return std::string(text);
    // Trees read back from the queue carry only texts; a number appears only
    // in a tree handed over directly.
    if (auto *number = static_cast<const long *>(Quill_getProperty(node, name, NUMBER_TYPE))) {
        // A 64-bit long takes at most 20 characters with its sign, so 32 bytes cannot cut it
        // short.
        char digits[32];
        std::snprintf(digits, sizeof digits, "%ld", *number);
        return std::string(digits);
    }
    return std::nullopt;
}

bool HasProperty(QUILLHANDLE node, const char *name)
{
    return node != nullptr && (Quill_getProperty(node, name, STRING_TYPE) != nullptr ||
                               Quill_getProperty(node, name, NUMBER_TYPE) != nullptr);
}

// The comparison ignores case; an event without a type matches no name and logs an error on each
// call.
bool Event_isForMonitor(QUILLHANDLE event, std::initializer_list<const char *> names)
{
    auto *type = static_cast<const char *>(Quill_getPropertyByPath(event, "data@type", STRING_TYPE));
    if (type == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error determining monitor name for an event");
        return false;
    }
    for (const char *name : names)
        if (strcasecmp(type, name) == 0)
            return true;
    return false;
}

// A missing property becomes the word "failed", a present but empty one stays empty.
std::string getTimeElement(QUILLHANDLE data, const std::string &name)
{
    if (auto value = PropertyText(data, name.c_str()))
        return *value;
    LumoZepMsgLog(LumoZepMSG_DEBUG,
                  "getTimeElement(): Event data section does not contain the %s property!",
                  name.c_str());
    return "failed";
}

} // namespace lumo::datalog
