// One event that asks for datalogging: its lists, its directories and file.
#include "DatalogInternal.h"

#include <cerrno>
#include <ctime>

#include <sys/stat.h>

#include "LumoZepMsg.h"
#include "LumoZepUtils.h"

namespace lumo::datalog {

namespace {

// Datalog directories hold event data: no access for others.
constexpr mode_t kDirectoryMode = 0750;

// Makes the directory when it is missing. Failures show when the file is
// opened, with the reason.
void EnsureDirectory(const std::string &path, const char *debugFormat)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) == 0)
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, debugFormat, path.c_str());
    mkdir(path.c_str(), kDirectoryMode);
}

} // namespace

WriteOutcome logData(QUILLHANDLE event)
{
    QUILLHANDLE data = Quill_getQuillByPath(event, "data");
    if (data == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Empty Event!");
        return {};
    }
    auto format = PropertyText(data, "datalogFormat");
    if (!format) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "datalogFormat property is not set in an event.");
        return {};
    }
    auto testFormat = PropertyText(data, "testDatalogFormat");
    const DatalogLists lists = parse_datalog_property(testFormat ? testFormat->c_str() : format->c_str());

    auto datalogPath = PropertyText(data, "datalogpath");
    if (!datalogPath || datalogPath->empty()) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "datalogpath property missing from an event. Ensure that the VdxServer is running.");
        return {};
    }
    auto profile = PropertyText(data, "profile");
    if (!profile || profile->empty()) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "profile property missing from an event.");
        return {};
    }

    std::string names = lists.names, units = lists.units;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "logData() - datalog_types - '%s'", units.c_str());
    ApplyMonitorReplacements(event, data, names, units);

    const std::string home = LumoZepGetCORVAHOME();
    const std::string datalogs = home + "/vdx/datalogs";
    if (datalogs.size() > kPathMax) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Unable to create datalog - (%s%cvdx%cdatalogs) Pathname too long",
                      home.c_str(), '/', '/');
        return {};
    }
    EnsureDirectory(datalogs, "Attempting to create datalogs directory %s...");

    const std::string profilePart = CleanPathPart(*profile);
    const std::string profileDir = datalogs + "/" + profilePart + "/";
    if (profileDir.size() > kPathMax) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Unable to create datalog - (%s%cvdx%cdatalogs%c%s%c) Pathname too long", home.c_str(),
                      '/', '/', '/', profilePart.c_str(), '/');
        return {};
    }
    EnsureDirectory(profileDir, "Attempting to create profile directory %s ...");
    const std::string elementDir = profileDir + CleanPathPart(*datalogPath);
    EnsureDirectory(elementDir, "Attempting to create element directory %s...");

    auto nameFormat = PropertyText(data, "datalogNameFormat");
    const std::string file =
        elementDir + "/" + Datalog_getName(nameFormat ? nameFormat->c_str() : nullptr, time(nullptr));
    if (file.size() > kPathMax) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Unable to write to datalog - Pathname too long");
        return {};
    }
    return write_datalog_file(data, file, TemplatePath(home, data), names, units,
                              PropertyText(data, "_urlDownloadTimes_"));
}

} // namespace lumo::datalog
