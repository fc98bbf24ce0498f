// Simple configuration: `name value` lines, looked up for a fixed list of names.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "LumoZepMsg.h"
#include "line_reader.h"
#include "mediator_config.h"

// Fills the caller's values for a caller-supplied list of names from a file of lines split at
// their first blank. The flags in set are cleared first, then the count is checked, the file read
// and each name reported as found or missing. The result is 0 only when every name was found and
// the file was read; values found before a failure stay filled in.
extern "C" int simp_get_config(const char *path, simp_config *config)
{
    if (config == nullptr)
        return 1;
    for (int &s : config->set)
        s = 0;
    if (config->numvalues < 1 || config->numvalues > SIMP_MAX_VALUES) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "SIMP CONFIG - %d names expected, 1 to %d allowed", config->numvalues,
                      SIMP_MAX_VALUES);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SIMP CONFIG - loading config from file - %s", path ? path : "(null)");
    FILE *f = path == nullptr ? nullptr : std::fopen(path, "re");
    if (f == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "SIMP CONFIG - unable to open file %s", path ? path : "(null)");
        return 1;
    }
    int rc = 0;
    auto on_line = [config](char *text, int) {
        char *blank = std::strchr(text, ' ');
        // A line without a blank is skipped silently.
        if (blank == nullptr)
            return;
        *blank = '\0';
        // The value runs to the end of the line, so `host a b c` gives `a b c`.
        const char *value = blank + 1;
        for (int i = 0; i < config->numvalues; ++i) {
            // The names come from the caller, so a terminator is forced before they are compared.
            config->names[i][SIMP_TEXT_SIZE - 1] = '\0';
            if (strcasecmp(config->names[i], text) == 0) {
                // A longer value is cut to fit, and a later line for the same name overwrites it.
                std::snprintf(config->values[i], SIMP_TEXT_SIZE, "%s", value);
                config->set[i] = 1;
            }
        }
    };
    auto on_too_long = [](char *, int number) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "SIMP CONFIG - line %d longer than 512 characters, ignored", number);
    };
    if (!mediator_each_line(f, 512, true, on_line, on_too_long))
        rc = 1;
    std::fclose(f);
    for (int i = 0; i < config->numvalues; ++i) {
        if (config->set[i]) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "SIMP CONFIG - found - name %s value %s", config->names[i],
                          config->values[i]);
        } else {
            LumoZepMsgLog(LumoZepMSG_WARNING, "SIMP CONFIG - missing - name %s", config->names[i]);
            rc = 1;
        }
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "SIMP CONFIG - done");
    return rc;
}
