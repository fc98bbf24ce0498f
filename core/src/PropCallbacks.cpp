// Change callbacks of the standard properties Name and PidFile.
#include "LumoZepInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

namespace {

// Longest path the library derives from the install directory and the name.
constexpr std::size_t kMaxDerivedPath = 4095;

// Derived paths that the properties file or the command line set: a later
// change of Name (a properties file may set it after them) must keep them.
std::set<std::string> g_explicit;

// What the PidFile callback last made of a value, so that the dump can write
// the value as given and a reread does not append a second process id.
std::string g_pidGiven;
std::string g_pidStored;
bool g_pidKnown = false;

bool isDerivedPath(const char *name)
{
    static const char *const derived[] = {"PropsFile", "RulesFile", "MessageLog", "PidFile"};
    for (const char *d : derived)
        if (std::strcmp(name, d) == 0)
            return true;
    return false;
}

// A name becomes a file name under the install directory: it may not climb
// out of it or into another directory.
bool nameIsSafe(const char *name)
{
    return std::strchr(name, '/') == nullptr && std::strstr(name, "..") == nullptr;
}

LumoZepError setDerived(const char *property, const std::string &path)
{
    if (path.size() > kMaxDerivedPath) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Path for %s is longer than %zu characters", property,
                      kMaxDerivedPath);
        return LumoZepERROR_INTERNAL;
    }
    return LumoZepPropSetValue(property, path.c_str());
}

void deriveFromName(LumoZepPropChangeCallbackStruct *change)
{
    const char *name = change->new_value.string;
    if (!name) {
        change->status = LumoZepERROR_NULL_POINTER;
        return;
    }
    if (!nameIsSafe(name)) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Name \"%s\" refused: a name may not contain \"/\" or \"..\"", name);
        change->status = LumoZepFAIL;
        return;
    }

    const char *install = LumoZepGetCORVAHOME();
    const std::string home = install ? install : "";
    const std::string n = name;
    const struct {
        const char *property;
        std::string path;
    } derived[] = {
        {"PropsFile", home + "/etc/vdx/props/" + n + ".props"},
        {"RulesFile", home + "/etc/vdx/rules/" + n + ".rules"},
        {"MessageLog", home + "/log/vdx/" + n + ".log"},
        {"PidFile", home + "/var/vdx/" + n},
    };
    for (const auto &d : derived) {
        if (_LumoZepPropIsExplicit(d.property))
            continue;
        LumoZepError status = setDerived(d.property, d.path);
        if (status != LumoZepOK) {
            change->status = status;
            return;
        }
    }
}

void appendPid(LumoZepPropChangeCallbackStruct *change)
{
    if (!change->new_value.string) {
        change->status = LumoZepERROR_NULL_POINTER;
        return;
    }
    pid_t pid = 0;
    if (_LumoZepGetPID(&pid) != LumoZepOK) {
        change->status = LumoZepERROR_COMMAND_FAILED;
        return;
    }
    const std::string given = change->new_value.string;
    const std::string stored = given + "." + std::to_string(static_cast<long>(pid));
    char *copy = strdup(stored.c_str());
    if (!copy) {
        change->status = LumoZepERROR_MALLOC_FAILED;
        return;
    }
    std::free(change->new_value.string);
    change->new_value.string = copy;
    g_pidGiven = given;
    g_pidStored = stored;
    g_pidKnown = true;
}

} // namespace

extern "C" {

// The callbacks are called through C code: no exception may leave them.
void _LumoZepNameCallback(LumoZepCallbackType reason, void *call_data, void *)
{
    if (reason != LumoZepCALLBACK_PROP_CHANGE || !call_data)
        return;
    auto *change = static_cast<LumoZepPropChangeCallbackStruct *>(call_data);
    try {
        deriveFromName(change);
    } catch (const std::bad_alloc &) {
        change->status = LumoZepERROR_MALLOC_FAILED;
    }
}

void _LumoZepPidFileCallback(LumoZepCallbackType reason, void *call_data, void *)
{
    if (reason != LumoZepCALLBACK_PROP_CHANGE || !call_data)
        return;
    auto *change = static_cast<LumoZepPropChangeCallbackStruct *>(call_data);
    try {
        appendPid(change);
    } catch (const std::bad_alloc &) {
        change->status = LumoZepERROR_MALLOC_FAILED;
    }
}

void _LumoZepPropMarkExplicit(const char *name)
{
    if (!name || !isDerivedPath(name))
        return;
    try {
        g_explicit.insert(name);
    } catch (const std::bad_alloc &) {
        // Without the mark a later Name may re-derive the path; nothing worse.
    }
}

int _LumoZepPropIsExplicit(const char *name)
{
    return name && g_explicit.count(name) ? 1 : 0;
}

void _LumoZepPropResetCallbackState(void)
{
    g_explicit.clear();
    g_pidGiven.clear();
    g_pidStored.clear();
    g_pidKnown = false;
}

char *_LumoZepPropPidFileGiven(const char *current)
{
    if (!current)
        return nullptr;
    try {
        if (g_pidKnown && g_pidStored == current)
            return strdup(g_pidGiven.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return strdup(current);
}

} // extern "C"
