/*
 * Whether a file our programs wrote is well-formed XML, checked by xmllint
 * (package libxml2-utils).
 */
#ifndef LUMO_TEST_SUPPORT_XML_CHECK_H
#define LUMO_TEST_SUPPORT_XML_CHECK_H

#include <string>

namespace testsupport {

// "" when the file is well-formed XML, else what xmllint said (or that it
// is not installed).
std::string XmlProblems(const std::string &path);

} // namespace testsupport

#endif
