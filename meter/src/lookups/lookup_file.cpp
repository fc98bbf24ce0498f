// Reading the lines of a lookup file.
#include "lookup_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "LumoZepMsg.h"
#include "enrich_fixfile.h"
#include "line_reader.h"

bool lookup_read_file(const char *file_name, const char *who, std::vector<std::string> &lines)
{
    char *path = fixfile(file_name);
    FILE *file = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        const int reason = path != nullptr ? errno : EINVAL;
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s - unable to open file %s - %s", who,
                      path ? path : (file_name ? file_name : "(null)"), std::strerror(reason));
        std::free(path);
        return false;
    }
    char buf[512];
    bool ok = mediator_each_line(
        file, buf, sizeof buf, true, [&](char *text, int) { lines.emplace_back(text); },
        [&](char *start, int number) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s - line %d longer than 511 characters, skipped: %.40s...", who, number,
                          start);
        });
    std::fclose(file);
    if (!ok)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s - read error in %s", who, path);
    std::free(path);
    return ok;
}
