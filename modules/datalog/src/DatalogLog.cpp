// One event that asks for datalogging: its lists, its directories and file.
#include "DatalogInternal.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ModuleFileIo.h"

namespace lumo::datalog {

namespace {

// An event that can never be written as it is: said in the log and to the
// bridge, and passed over (offering it again would change nothing).
WriteOutcome Refused(std::string text)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
    WriteOutcome outcome;
    outcome.error = std::move(text);
    return outcome;
}

} // namespace

WriteOutcome logData(DatalogState &state, QUILLHANDLE event)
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
    // A monitor sends the same format with every event: parsed once.
    const std::string &used = testFormat ? *testFormat : *format;
    if (state.lastLists.names.empty() || used != state.lastFormat) {
        state.lastLists = parse_datalog_property(used.c_str());
        state.lastFormat = used;
    }
    const DatalogLists &lists = state.lastLists;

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
    // The profile name is the folder's name, as it always was; only names
    // that would leave the datalog tree or are no names are refused.
    if (const char *problem = FolderNameProblem(*profile))
        return Refused("Unable to write to datalog - profile '" + Printable(*profile) +
                       "' cannot name a datalog folder: " + problem);
    TemplateName header = TemplatePath(home, data);
    if (!header.error.empty())
        return Refused(header.error);

    if (datalogs.size() + profile->size() + 2 > kPathMax) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Unable to create datalog - (%s%cvdx%cdatalogs%c%s%c) Pathname too long", home.c_str(),
                      '/', '/', '/', Printable(*profile).c_str(), '/');
        return {};
    }
    auto nameFormat = PropertyText(data, "datalogNameFormat");
    const std::string element = CleanPathPart(*datalogPath);
    DatalogTarget target = TargetAt(datalogs, false, *profile, element,
                                    Datalog_getName(nameFormat ? nameFormat->c_str() : nullptr, time(nullptr)));
    target.header = std::move(header);
    // A folder name the file system cannot take could never be made, nor
    // held: said, and passed over.
    if (profile->size() > NAME_MAX || element.size() > NAME_MAX)
        return Refused("Unable to write to datalog '" + Printable(target.path) + "' " +
                       lumo::modules::SystemErrorText(ENAMETOOLONG) + " - event not written");
    // The held copy's path is longer by "/.held": both must fit.
    if (target.path.size() + 6 > kPathMax) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Unable to write to datalog - Pathname too long");
        return {};
    }
    return write_datalog_file(state, data, target, names, units, PropertyText(data, "_urlDownloadTimes_"));
}

} // namespace lumo::datalog
