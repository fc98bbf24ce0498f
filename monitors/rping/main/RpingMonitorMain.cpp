// pqa_m_rping: the remote-ping monitor program.
#include "LumoMonitor.h"
#include "RpingMonitor.h"
#include "Transaction.h"

namespace {

const MonitorDefinition kDefinition = {
    "rping",              // typeName
    "RPING",              // description
    nullptr,              // properties: MibDir is defined by the hook
    RPING_DATALOG_FORMAT, // datalogFormat
    &QUERY_LAYOUT_RPING,  // layout
    parseRpingQuery,      // parseQuery
    testService,          // testService
    runTransaction,       // runTransaction
    setTransxDefaults,    // setTransxDefaults
};

} // namespace

int main(int argc, char **argv)
{
    setMonitorDefinition(&kDefinition);
    setMonitorHook(rpingHookDispatch);
    return daemonMain(monitorMain, argc, argv);
}
