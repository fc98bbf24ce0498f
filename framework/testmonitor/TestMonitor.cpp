// pqa_m_test: the framework's test monitor program.
#include "TestMonitor.h"

#include "Transaction.h"

namespace testmonitor {

// Count-only token layout: at least host, poll interval and mode.
const QueryLayout kLayout = {"test", 0, 0, 0, 3, 3, -1, QUERY_TALLY_BASE, kSlotArgument, 0};

const PropertyTableRow kProperties[] = {
    {"TestResultFile", 2, "", "-testresultfile", "File to which the test monitor notes every poll",
     PROPERTY_ARG_OPTION, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

} // namespace testmonitor

namespace {

const MonitorDefinition kDefinition = {
    "test",                      // typeName
    "TEST",                      // description
    testmonitor::kProperties,    // properties
    "$totalTime (seconds)",      // datalogFormat
    &testmonitor::kLayout,       // layout
    testmonitor::ParseQuery,     // parseQuery
    testmonitor::TestService,    // testService
    testmonitor::RunTransaction, // runTransaction
    setTransxDefaults,           // setTransxDefaults
};

} // namespace

int main(int argc, char **argv)
{
    setMonitorDefinition(&kDefinition);
    return daemonMain(monitorMain, argc, argv);
}
