// The test monitor: a monitor of the framework with nothing of its own but
// what the framework needs, for the framework's tests.
//
// Profile section "test", test element "testelement", fields element
// "testfields". The fields, by position:
//   0 host (slot 20)                   must not be empty
//   1 poll interval, seconds (22)      integer, default 60, at least MinPoll
//   2 mode (27)                        ok | fail | delay | value
//   3 argument (28)                    delay: seconds to wait; value: the
//                                      value; ok: totalTime
//   4 failure retests (23)             integer, default 0
//   5 failure retest interval (24)     integer, default 0
//   6 timeout, seconds (21)            integer, default 10
//   7 extra (25)
// Each poll forwards the elements testMode, testResult ("ok" or "fail"),
// totalTime, pollCount (polls of this node so far) and, for "value",
// testValue. With the property TestResultFile set, each poll appends
// "start <host> <profile> running=<n>" and "end <host> running=<n>" lines
// to that file (n: polls running at that moment, this one included).
// With -transx it runs one test read from standard input (Transaction.h),
// the regular-expression block included.
#ifndef LUMO_TEST_MONITOR_H
#define LUMO_TEST_MONITOR_H

#include "LumoMonitor.h"
#include "QueryNode.h"

namespace testmonitor {

enum Slot {
    kSlotMode = QUERY_SLOT_MONITOR_FIRST,      // 27
    kSlotArgument = QUERY_SLOT_MONITOR_FIRST + 1 // 28
};

extern const QueryLayout kLayout;
extern const PropertyTableRow kProperties[];

int ParseQuery(QueryNode *node);
int TestService(QueryNode *node);
// Transaction mode: enables the regular-expression block, then runs the
// framework's one-shot test.
int RunTransaction();

} // namespace testmonitor

#endif
