/* LumoZepVariable: a named reference to a field, element or property. */
#include <cstdlib>
#include <cstring>

#include "LumoZepInternal.h"

// Creates and frees a heap record that owns a private copy of its name.
extern "C" LumoZepVariable *LumoZepVariableCreate(LumoZepVariableType type, const char *name)
{
    LumoZepVariable *variable = static_cast<LumoZepVariable *>(malloc(sizeof *variable));
    if (variable == nullptr)
        return nullptr;
    variable->type = type;
    variable->name = name != nullptr ? strdup(name) : nullptr;
    // A null name and a failed strdup both end here, so a variable that is returned has a name.
    if (variable->name == nullptr) {
        free(variable);
        return nullptr;
    }
    return variable;
}

extern "C" void LumoZepVariableFree(LumoZepVariable *variable)
{
    if (variable == nullptr)
        return;
    free(variable->name);
    free(variable);
}
