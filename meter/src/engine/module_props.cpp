// The metering module's properties file.
#include "module_props.h"

#include <cstdio>
#include <cstring>

#include "LumoZepMsg.h"
#include "line_reader.h"

namespace {

// Keys are case-sensitive. apply_line writes up to MODULE_PROPS_TEXT_SIZE bytes into whichever
// field is returned, so a field added here must be at least that large.
char *field_for(module_props *p, const char *key)
{
    if (std::strcmp(key, "Mapping.File") == 0)
        return p->rgchMappingfile;
    if (std::strcmp(key, "Name") == 0)
        return p->rgchName;
    if (std::strcmp(key, "TibRv.Service") == 0)
        return p->rgchService;
    if (std::strcmp(key, "TibRv.Network") == 0)
        return p->rgchNetwork;
    if (std::strcmp(key, "TibRv.Daemon") == 0)
        return p->rgchDaemon;
    return nullptr;
}

// Key, then a run up to a double quote (discarded), then the value up to the next one.
void apply_line(module_props *p, char *line)
{
    // For the line Name: "abc" the first call yields Name, the second takes the space before the
    // quote, and the third yields abc. At least one character must therefore stand between the
    // delimiter that ends the key and the opening quote. With "" as the value no third token is
    // found, and the field keeps what it had.
    char *save = nullptr;
    char *key = strtok_r(line, " \t:", &save);
    if (key == nullptr || strtok_r(nullptr, "\"", &save) == nullptr)
        return;
    char *value = strtok_r(nullptr, "\"", &save);
    if (value == nullptr)
        return;
    char *field = field_for(p, key);
    if (field == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "MODULE PROPS - initialise - unrecognised property '%s'", key);
        return;
    }
    std::snprintf(field, MODULE_PROPS_TEXT_SIZE, "%s", value);
}

} // namespace

extern "C" {

// These defaults remain for each key that the file leaves out.
int initialise_module_props(module_props *p)
{
    p->rgchMappingfile[0] = p->rgchName[0] = p->rgchNetwork[0] = '\0';
    std::snprintf(p->rgchService, sizeof p->rgchService, "%s", "9504");
    std::snprintf(p->rgchDaemon, sizeof p->rgchDaemon, "%s", "tcp:9504");
    return 0;
}

int initialise_module_props_from_file(module_props *p, const char *path)
{
    initialise_module_props(p);
    LumoZepMsgSetLevel(p->rgchMessagelevel);
    // A null path is treated like a file that can't be opened: the result is 1 and p holds the
    // defaults.
    FILE *f = path == nullptr ? nullptr : std::fopen(path, "re");
    if (f == nullptr)
        return 1;
    int rc = 0;
    auto on_line = [p](char *text, int) {
        // Files with CRLF line ends would otherwise carry the '\r' along. A comment needs its '#'
        // in the first column, and when a key is repeated the last line wins.
        size_t n = std::strlen(text);
        if (n > 0 && text[n - 1] == '\r')
            text[n - 1] = '\0';
        if (text[0] != '#')
            apply_line(p, text);
    };
    auto on_too_long = [&rc](char *, int number) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "MODULE PROPS - initialise - line %d longer than 511 characters, ignored",
                      number);
        // Makes the whole call return 1, although the values already taken from other lines stay
        // in p.
        rc = 1;
    };
    if (!mediator_each_line(f, 511, true, on_line, on_too_long))
        rc = 1;
    std::fclose(f);
    return rc;
}

} // extern "C"
