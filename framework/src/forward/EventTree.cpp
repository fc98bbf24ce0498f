// The event tree of one poll: "event" with one child "data" that carries
// the datalog settings and every element as a text property.
#include "LumoForward.h"
#include "ForwardInternal.h"
#include "LumoBridgeLink.h"

#include <cstdlib>
#include <string>

#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace {

// A text property's value when it is set and not empty.
std::string TextProperty(const char *name, bool *set)
{
    *set = false;
    char *value = nullptr;
    if (LumoZepPropGetValue(name, &value) != LumoZepOK || value == nullptr) {
        free(value);
        return std::string();
    }
    std::string text = value;
    free(value);
    *set = !text.empty();
    return text;
}

bool SetText(QUILLHANDLE node, const char *name, const char *value)
{
    return Quill_setProperty(node, name, value, STRING_TYPE) == QUILL_OK;
}

bool SetDatalogSettings(QUILLHANDLE data)
{
    int datalog = 0;
    const bool datalogOn = LumoZepPropGetValue("Datalog", &datalog) == LumoZepOK && datalog != 0;
    bool ok = SetText(data, "type", bridgeLinkTypeName()) &&
              SetText(data, "datalog", datalogOn ? "1" : "0");
    bool set = false;
    std::string text = TextProperty("DatalogFormat", &set);
    if (ok && set)
        ok = SetText(data, "datalogFormat", text.c_str());
    if (ok && LumoZepPropExists("DatalogNames")) {
        text = TextProperty("DatalogNames", &set);
        if (set)
            ok = SetText(data, "datalogNames", text.c_str());
    }
    text = TextProperty("DatalogNameFormat", &set);
    if (ok && set)
        ok = SetText(data, "datalogNameFormat", text.c_str());
    return ok;
}

// The elements, in list order. Walked item by item under the list
// processing mutex, so repeated names are each visited once.
bool SetElements(QUILLHANDLE data, List list)
{
    if (list == nullptr)
        return true;
    if (list_pairs_lock() != 0)
        return false;
    bool ok = true;
    const bool debug = LumoZepMsgEnabled(LumoZepMSG_DEBUG);
    for (auto *pair = static_cast<list_pairs *>(ListFirst(list)); ok && pair != nullptr;
         pair = static_cast<list_pairs *>(ListNext(pair))) {
        if (pair->name == nullptr || pair->value == nullptr)
            continue;
        if (debug && pair->name[0] != '_')
            LumoZepMsgLog(LumoZepMSG_DEBUG, "$(%s)\t->\t\"%s\"", pair->name,
                          lumo::forward::LoggableValue(pair->name, pair->value).c_str());
        ok = SetText(data, pair->name, pair->value);
    }
    list_pairs_unlock();
    return ok;
}

} // namespace

extern "C" QUILLHANDLE elements_to_event(List list)
{
    QUILLHANDLE event = Quill_create("event");
    QUILLHANDLE data = Quill_create("data");
    if (event == nullptr || data == nullptr || Quill_addQuill(event, data) != QUILL_OK) {
        Quill_destroy(data);
        Quill_destroy(event);
        return nullptr;
    }
    // A partial event (memory ran out half way) is never handed on.
    if (!SetDatalogSettings(data) || !SetElements(data, list)) {
        Quill_destroy(event);
        return nullptr;
    }
    return event;
}
