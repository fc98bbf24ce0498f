// File names, cleaned path parts and the header template's path.
#include "DatalogInternal.h"

#include <cstdio>
#include <strings.h>

namespace lumo::datalog {

namespace {

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string CleanPathPart(std::string_view text)
{
    std::string clean(text);
    for (char &c : clean)
        if (!IsAsciiAlnum(static_cast<unsigned char>(c)))
            c = '_';
    return clean;
}

std::string Datalog_getName(const char *nameFormat, time_t now)
{
    struct tm utc = {};
    gmtime_r(&now, &utc);
    const int year = utc.tm_year + 1900, month = utc.tm_mon + 1;
    char name[64];
    switch (nameFormat != nullptr ? nameFormat[0] : '\0') {
    case 'h':
        std::snprintf(name, sizeof name, "%04d%02d%02d%02d.xml", year, month, utc.tm_mday, utc.tm_hour);
        break;
    case 'm':
        std::snprintf(name, sizeof name, "%04d%02d.xml", year, month);
        break;
    case 'y':
        std::snprintf(name, sizeof name, "%04d.xml", year);
        break;
    case 'n':
        std::snprintf(name, sizeof name, "datalog.xml");
        break;
    default:
        std::snprintf(name, sizeof name, "%04d%02d%02d.xml", year, month, utc.tm_mday);
        break;
    }
    return name;
}

std::string TemplatePath(const std::string &home, QUILLHANDLE data)
{
    std::string path = home + "/vdx/datalogs/default/";
    const std::string type = PropertyText(data, "type").value_or("unknown_monitor");
    if (strcasecmp(type.c_str(), "saa") == 0) {
        path += "saa" + CleanPathPart(PropertyText(data, "probeType").value_or(""));
    } else {
        std::string lower = CleanPathPart(type);
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        path += lower;
    }
    return path + "_datalog.xml";
}

} // namespace lumo::datalog
