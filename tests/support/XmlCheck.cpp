#include "XmlCheck.h"

#include "ChildProcess.h"
#include "TestFiles.h"

#include <cstdio>

namespace testsupport {

std::string XmlProblems(const std::string &path)
{
    const std::string tool = LUMO_XMLLINT;
    if (tool.empty() || tool.find("NOTFOUND") != std::string::npos)
        return "xmllint is not installed (package libxml2-utils)";
    // The file name goes as an argument of its own, never through a shell.
    const std::string said = path + ".xmllint";
    const int status = RunProgram({tool, "--noout", path}, said);
    const std::string text = ReadFile(said);
    std::remove(said.c_str());
    return status == 0 ? "" : (text.empty() ? "xmllint failed" : text);
}

} // namespace testsupport
