/*
 * Reads core library properties by name, recording a non-fatal test failure if the call does not
 * succeed.
 */
#include "PropertyValues.h"

#include "LumoZep.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

int IntProperty(const char *name)
{
    int value = -12345;
    EXPECT_EQ(LumoZepPropGetValue(name, &value), LumoZepOK) << name;
    return value;
}

std::string StringProperty(const char *name)
{
    char *value = nullptr;
    EXPECT_EQ(LumoZepPropGetValue(name, &value), LumoZepOK) << name;
    std::string text = value != nullptr ? value : "";
    // The text is copied first; free accepts the null left by a failed read.
    free(value);
    return text;
}

} // namespace testsupport
