// The statistics channel: a log line per statistic, and a line in stats.log.
#include <cstdio>
#include <ctime>

#include "LumoZepMsg.h"
#include "mediator_config.h"
#include "mediator_constants.h"
#include "mediator_files.h"

namespace {

// Reports a statistic as a log line and, when file output is on, as a tab-separated line appended
// to stats.log. The component name and the switch are process-wide and set by stats_initialise;
// until a name is given, "unknown" is reported.
char gStatsComponent[512];
int gSetStatsComponent = 0;
int gStatsEnabled = 1; // 1 means file output off

} // namespace

extern "C" {

void stats_initialise(const char *component, int enabled)
{
    if (component != nullptr) {
        std::snprintf(gStatsComponent, sizeof gStatsComponent, "%s", component);
        gSetStatsComponent = 1;
    }
    // Stored inverted, so any non-zero argument becomes 0, which stats_is_enabled reports as on.
    gStatsEnabled = enabled ? 0 : 1;
}

int stats_is_enabled(void)
{
    return gStatsEnabled == 0 ? 1 : 0;
}

void stats_dump(const char *module, const char *statistic, int value)
{
    const char *component = gSetStatsComponent ? gStatsComponent : "unknown";
    module = module ? module : "";
    statistic = statistic ? statistic : "";
    LumoZepMsgLog(LumoZepMSG_INFO, "STATS - COMPONENT %s MODULE %s STATISTIC %s VALUE %d", component, module,
                  statistic, value);
    if (!stats_is_enabled())
        return;
    // An empty directory means the constants have not been set up yet, so the first dump does it.
    if (get_wyt_log_dir()[0] == '\0')
        initialise_mediator_constants();
    char path[MEDIATOR_DIR_SIZE + 16];
    // No separator is added, so the directory text has to end with one.
    std::snprintf(path, sizeof path, "%sstats.log", get_wyt_log_dir());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "STATS - writing to file %s", path);
    FILE *f = mediator_open_append(path);
    if (f == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "STATS - failed to dump statistics unable to open file %s", path);
        return;
    }
    std::fprintf(f, "%ld\t%s\t%s\t%s\t%d\n", static_cast<long>(std::time(nullptr)), component, module,
                 statistic, value);
    // Buffered output may fail only when it is flushed at close.
    if (std::fclose(f) != 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "STATS - failed to dump statistics unable to write file %s", path);
}

} // extern "C"
