// The test monitor's transaction mode: the framework's one-shot test, with
// the regular-expression block read as the HTTP monitors read it.
#include "TestMonitor.h"

#include "Transaction.h"

namespace testmonitor {

int RunTransaction()
{
    transxRegexpsEnable();
    return runTransaction();
}

} // namespace testmonitor
