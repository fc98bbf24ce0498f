// Which properties hold secrets.
#include "LumoZepInternal.h"

#include <cstring>

// Returns 1 for names containing "password" in any letter case, 0 for null.
extern "C" int _LumoZepPropIsSecret(const char *name)
{
    return name != nullptr && (std::strcmp(name, "SSLKeyPassword") == 0 || strcasestr(name, "password") != nullptr)
               ? 1
               : 0;
}
