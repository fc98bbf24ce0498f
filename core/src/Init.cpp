/* Bringing the core library up and down. */
#include <atomic>

#include "LumoZepInternal.h"

namespace {
// Start-up state that both directions share: initialising brings up the property table and then
// the option table, and shutdown takes them down in reverse before clearing both flags.
std::atomic<int> g_inited{0};
std::atomic<int> g_monitor{0};
} // namespace

extern "C" LumoZepError LumoZepInitialise(const char *type_name, const char *version)
{
    // A repeated call succeeds but changes nothing, so its type_name and version are ignored.
    if (g_inited.load()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "LumoZepInitialise() called more than once");
        return LumoZepOK;
    }
    _LumoZepSetProbeVersion(version);
    _LumoZepMsgInit();

    LumoZepError status = _LumoZepPropInitialise(type_name);
    if (status != LumoZepOK)
        return status;
    status = _LumoZepArgInitialise();
    if (status != LumoZepOK)
        return status;

    // Set only once both tables are up, so a start that failed halfway still reads as not
    // initialised.
    g_inited.store(1);
    return LumoZepOK;
}

extern "C" LumoZepError LumoZepShutdown(void)
{
    if (!g_inited.load())
        return LumoZepERROR_NOT_INITED;
    // Both tables are shut down even if the first reports an error; the option table's error then
    // wins over the property table's.
    LumoZepError arg_status = _LumoZepArgShutdown();
    LumoZepError prop_status = _LumoZepPropShutdown();
    g_inited.store(0);
    g_monitor.store(0);
    if (arg_status != LumoZepOK)
        return arg_status;
    return prop_status;
}

extern "C" int _LumoZepAPIIsInited(void) { return g_inited.load(); }

extern "C" int _LumoZepProbeIsMonitor(void) { return g_monitor.load(); }

extern "C" void _LumoZepSetProbeIsMonitor(int is_monitor) { g_monitor.store(is_monitor ? 1 : 0); }

extern "C" void LumoPlSetReleaseInfo(const char *release_id, const char *compile_date)
{
    _LumoZepSetReleaseID(release_id);
    _LumoZepSetCompileDate(compile_date);
}
