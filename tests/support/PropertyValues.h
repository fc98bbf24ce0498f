/*
 * The values of the core library's properties, read in a test with an
 * expectation that the property exists.
 */
#ifndef LUMO_TEST_SUPPORT_PROPERTY_VALUES_H
#define LUMO_TEST_SUPPORT_PROPERTY_VALUES_H

#include <string>

namespace testsupport {

// The integer property `name`; -12345 (and a failed expectation) when it
// cannot be read.
int IntProperty(const char *name);
// The text property `name`; "" (and a failed expectation) when it cannot be
// read.
std::string StringProperty(const char *name);

} // namespace testsupport

#endif
