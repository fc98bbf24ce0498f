// Configured enrichment file names to full paths.
#include "enrich_fixfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LumoZepMsg.h"
#include "mediator_constants.h"

// The result is a heap copy that the caller must release with free. Null means the name was
// refused or memory ran out.
char *fixfile(const char *name)
{
    if (name == nullptr || *name == '\0') {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - fixfile - empty file name");
        return nullptr;
    }
    // Names come from configuration: never let them climb out of their folder.
    if (mediator_path_has_dotdot(name)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - fixfile - refused file name with '..' %s", name);
        return nullptr;
    }
    char path[512];
    const char *home = get_wyt_home_dir();
    size_t home_length = std::strlen(home);
    bool home_has_slash = home_length > 0 && home[home_length - 1] == '/';
    // An absolute name is used as it is, and others get exactly one added slash if the home
    // directory lacks it: "/opt/x" and "a.csv" give "/opt/x/a.csv".
    int n = name[0] == '/'       ? std::snprintf(path, sizeof path, "%s", name)
            : home_has_slash     ? std::snprintf(path, sizeof path, "%s%s", home, name)
                                 : std::snprintf(path, sizeof path, "%s/%s", home, name);
    // A path over 511 characters is refused, because a cut one would name a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - fixfile - path too long for %s", name);
        return nullptr;
    }
    return strdup(path);
}
