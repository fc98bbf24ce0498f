// The property dump of "-dumpprops": one valid properties-file entry per
// property, sorted by name, so the output can be read back as a file.
#include "LumoZepInternal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const kMask = "********";

// Secrets are never printed in the clear.
bool isSecret(const char *name)
{
    return _LumoZepPropIsSecret(name) != 0;
}

// Requests that end the program at start. A file made from the dump must
// start the program normally, so they are written as 0.
bool isExitRequest(const char *name)
{
    return std::strcmp(name, "Help") == 0 || std::strcmp(name, "Version") == 0 ||
           std::strcmp(name, "ZepDumpProps") == 0;
}

void dumpString(const LumoZepProp prop)
{
    // Commented out like a masked number: a properties file made from the
    // dump must not set the secret to the mask.
    if (isSecret(prop->name)) {
        std::fprintf(stderr, "# %s:\t\"%s\" # STRING\n", prop->name, kMask);
        return;
    }
    const char *value = prop->value.string ? prop->value.string : "";
    // PidFile is written as it was given: reading it back appends the
    // process id again.
    char *given = nullptr;
    if (std::strcmp(prop->name, "PidFile") == 0 && (given = _LumoZepPropPidFileGiven(value)))
        value = given;
    char *escaped = LumoZepEscapeString(value);
    if (escaped)
        std::fprintf(stderr, "%s:\t\"%s\" # STRING\n", prop->name, escaped);
    std::free(escaped);
    std::free(given);
}

int dumpOne(LumoZepProp prop, void *)
{
    if (std::strncmp(prop->name, "LumoZep", 7) == 0)
        return 0;
    switch (prop->type) {
    case LumoZepTYPE_INT:
        if (isSecret(prop->name))
            std::fprintf(stderr, "# %s:\t%s # INT\n", prop->name, kMask);
        else
            std::fprintf(stderr, "%s:\t%d # INT\n", prop->name,
                         isExitRequest(prop->name) ? 0 : prop->value.integer);
        break;
    case LumoZepTYPE_STRING:
        dumpString(prop);
        break;
    case LumoZepTYPE_FLOAT:
        // A masked or non-finite number has no valid literal: comment it out.
        if (isSecret(prop->name))
            std::fprintf(stderr, "# %s:\t%s # FLOAT\n", prop->name, kMask);
        else if (!std::isfinite(prop->value.real))
            std::fprintf(stderr, "# %s:\t%f # FLOAT\n", prop->name, prop->value.real);
        else
            std::fprintf(stderr, "%s:\t%f # FLOAT\n", prop->name, prop->value.real);
        break;
    case LumoZepTYPE_GENERIC:
        break;
    }
    return 0;
}

} // namespace

extern "C" void _LumoZepPropDump(void)
{
    _LumoZepPropWalkSorted(dumpOne, nullptr);
    std::fflush(stderr);
}
