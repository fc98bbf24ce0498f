// The service-level history a run of polls leaves in its events, checked the
// same way for the forwarding tests and the test monitor end to end.
#ifndef LUMO_FRAMEWORK_TESTS_LEVEL_HISTORY_H
#define LUMO_FRAMEWORK_TESTS_LEVEL_HISTORY_H

#include <gtest/gtest.h>

#include <string>

#include "EventReceiver.h"

namespace lumo::test {

// What one event must carry; null: the element is absent.
struct LevelExpectation {
    const char *level, *reason, *failures;
    bool nolog;
    const char *previous, *lastLevel, *lastCounter, *counter;
};

// Checks the level, its reason, the failure count, the "_nolog_" mark, the
// previous value of `previousField` and the level counters of `e`.
inline void ExpectLevels(const ReceivedEvent &e, const LevelExpectation &x, const std::string &previousField)
{
    auto check = [&](const std::string &name, const char *value) {
        if (value == nullptr)
            EXPECT_FALSE(e.Has(name)) << name;
        else
            EXPECT_EQ(e.Get(name), value) << name;
    };
    check("serviceLevel", x.level);
    check("resultString", x.reason);
    check("consecutiveFailures", x.failures);
    EXPECT_EQ(e.Has("_nolog_"), x.nolog);
    check("previous" + previousField, x.previous);
    check("lastServiceLevel", x.lastLevel);
    check("lastServiceLevelCounter", x.lastCounter);
    check("serviceLevelCounter", x.counter);
}

} // namespace lumo::test

#endif
