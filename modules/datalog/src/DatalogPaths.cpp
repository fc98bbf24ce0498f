// File names, cleaned path parts and the header template's path.
#include "DatalogInternal.h"

#include <cstdio>
#include <strings.h>

namespace lumo::datalog {

namespace {

// Turns monitor properties, timestamps and profile or element names into the file names and
// folders of a datalog. Two ways of handling doubtful names sit side by side: FolderNameProblem
// refuses a name and gives the reason, while CleanPathPart rewrites it. TemplatePath uses the
// refusing way and reports through its error text, with Printable keeping control bytes out of
// that message. TargetAt joins its parts unchecked, so they must be usable as folder names
// beforehand.
bool IsAsciiAlnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string Printable(std::string_view text)
{
    std::string shown(text);
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

// Returns a fixed text for the caller's message, or nullptr when the name can be used.
const char *FolderNameProblem(std::string_view name)
{
    if (name.empty())
        return "the name is empty";
    // Covers "." and "..", which would lead to another folder.
    if (name[0] == '.')
        return "the name starts with \".\"";
    for (char c : name) {
        if (c == '/')
            return "the name holds \"/\"";
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the name holds a control character";
    }
    return nullptr;
}

// Works byte by byte, so the length stays the same: "web/cafe" becomes "web_cafe", and a two-byte
// UTF-8 letter becomes "__". Different texts can end up equal.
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
    // Only the first letter counts, in lower case; null, empty or any other text gives one file
    // per UTC day, such as 20240305.xml.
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

TemplateName TemplatePath(const std::string &home, QUILLHANDLE data)
{
    TemplateName name;
    const std::string type = PropertyText(data, "type").value_or("unknown_monitor");
    if (const char *problem = FolderNameProblem(type)) {
        name.error = "Unable to write to datalog - monitor type '" + Printable(type) +
                     "' cannot name a header template: " + problem;
        return name;
    }
    name.monitor = type;
    for (char &c : name.monitor)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::string file = name.monitor;
    // The type matches in any case, but the probe type keeps its own: "SAA" with "Echo" gives
    // saaEcho_datalog.xml, while monitor stays "saa".
    if (strcasecmp(type.c_str(), "saa") == 0) {
        // The probe type follows "saa" in the same name; it may be empty.
        const std::string probeType = PropertyText(data, "probeType").value_or("");
        // FolderNameProblem refuses an empty name, yet an empty probe type is valid here, so it is
        // let through first.
        const char *problem = probeType.empty() ? nullptr : FolderNameProblem(probeType);
        if (problem != nullptr) {
            name.error = "Unable to write to datalog - probe type '" + Printable(probeType) +
                         "' cannot name a header template: " + problem;
            return name;
        }
        file = "saa" + probeType;
    }
    name.path = home + "/vdx/datalogs/default/" + file + "_datalog.xml";
    return name;
}

DatalogTarget TargetAt(const std::string &datalogs, bool held, const std::string &profile,
                       const std::string &element, const std::string &name)
{
    DatalogTarget target;
    target.root = datalogs;
    std::string base = datalogs;
    if (held) {
        // CleanPathPart turns "." into "_", so no name it made can collide with this folder.
        base += "/.held";
        target.folders.push_back({base, ".held", "Attempting to create datalogs directory %s..."});
    }
    const std::string profileDir = base + "/" + profile + "/";
    const std::string elementDir = profileDir + element;
    // Parents come before children, so the folders can be created in list order.
    target.folders.push_back({profileDir, profile, "Attempting to create profile directory %s ..."});
    target.folders.push_back({elementDir, element, "Attempting to create element directory %s..."});
    target.name = name;
    target.path = elementDir + "/" + name;
    return target;
}

} // namespace lumo::datalog
