/* Reading event and watch trees into alerts. */
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "AlertBaseState.h"
#include "LumoZepMsg.h"

namespace alertbase {

namespace {

/* Whole decimal text (blanks around it allowed) within [low, high]. */
bool parseDecimal(const char *text, long low, long high, long &out)
{
    if (text == nullptr)
        return false;
    // strtol reports overflow only through errno and never clears it, so an ERANGE left by an
    // earlier call would make good text fail.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // An end that has not moved means there were no digits. " 42 " passes, since strtol skips the
    // leading blanks and the loop below the trailing ones, while "42x" stops at the x and is
    // refused.
    if (end == text || errno == ERANGE)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

} // namespace

// Visitor for a tree walk: output carries the AQBconfig whose session collects the elements. It
// acts only on the visit before a node's children, so no node adds its properties twice, and it
// returns 0 for skipped nodes too.
int _AQBQuill_walk(QUILLHANDLE node, int visit, void *output)
{
    auto *config = static_cast<AQBconfig *>(output);
    if (visit != QUILL_VISIT_BEFORE || config == nullptr)
        return 0;
    const char *type = Quill_getQuillType(node);
    if (type == nullptr || type[0] == '\0')
        return 0;
    char **names = nullptr;
    int count = Quill_createPropertyNamesArray(node, &names);
    for (int i = 0; i < count; ++i) {
        const char *name = names[i];
        if (name == nullptr || name[0] == '\0')
            continue;
        /* Number properties are not alert elements; trees read back from
         * bytes carry every property as text. */
        const char *value = static_cast<const char *>(Quill_getProperty(node, name, STRING_TYPE));
        if (value == nullptr)
            continue;
        // Logged ahead of the underscore test, so names beginning with "_" show up in the debug
        // log although they never become elements.
        if (LumoZepMsgEnabled(LumoZepMSG_DEBUG))
            LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: name:%s value:%s", name, value);
        if (name[0] != '_')
            ZepElementCreateAndSet(config->session, name, value);
    }
    // Only the array is freed, not the strings it points to. If no array was made, names is still
    // null and free does nothing.
    free(names);
    return 0;
}

// Returns 1 only when both times were set. A failure on LastOccurrence leaves FirstOccurrence
// already set in the session.
int setOccurrenceTimes(AQBconfig *config, QUILLHANDLE tree)
{
    const char *text = static_cast<const char *>(Quill_getPropertyByPath(tree, "data@time", STRING_TYPE));
    if (text == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: unable to get event time");
        return 0;
    }
    long when = 0;
    if (!parseDecimal(text, LONG_MIN, LONG_MAX, when)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: unable to parse event time");
        return 0;
    }
    if (ZepAlertSetFieldValue(config->session, "FirstOccurrence", when) != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: unable to set FirstOccurrence value");
        return 0;
    }
    if (ZepAlertSetFieldValue(config->session, "LastOccurrence", when) != ZepOK) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: unable to set LastOccurrence value");
        return 0;
    }
    return 1;
}

int watchSeverity(QUILLHANDLE tree)
{
    const long *number = static_cast<const long *>(Quill_getProperty(tree, "severity", NUMBER_TYPE));
    // A number that does not fit an int becomes 0 instead of being cut down: with a 64-bit long,
    // 4294967300 would otherwise turn into 4.
    if (number != nullptr)
        return (*number >= INT_MIN && *number <= INT_MAX) ? static_cast<int>(*number) : 0;
    /* A watch read back from its bytes holds the severity as text. */
    const char *text = static_cast<const char *>(Quill_getProperty(tree, "severity", STRING_TYPE));
    if (text == nullptr)
        return 0;
    long value = 0;
    if (!parseDecimal(text, INT_MIN, INT_MAX, value)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AQB MODULE: severity '%s' is not a number - using 0", text);
        return 0;
    }
    // The cast loses nothing, because parseDecimal was given the int range as its bounds.
    return static_cast<int>(value);
}

} // namespace alertbase
