/*
 * Runs a program once on prepared input and gathers its exit code, output lines and log into a
 * TransactionResult. RunTransaction derives its file names from one base path, and
 * ParseResultLines splits the output into the name and value pairs the result's methods search.
 */
#include "TransactionRun.h"

#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testsupport {

// A repeated name gives its first value; Count tells whether there are more.
std::string TransactionResult::Get(const std::string &name) const
{
    for (const auto &line : lines)
        if (line.first == name)
            return line.second;
    return "<absent>";
}

int TransactionResult::Count(const std::string &name) const
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto &l) { return l.first == name; }));
}

std::vector<std::string> TransactionResult::Names() const
{
    std::vector<std::string> names;
    for (const auto &line : lines)
        names.push_back(line.first);
    return names;
}

// The separator is spelled out as the four visible characters \x1c, so failure messages stay
// readable.
std::string TransactionResult::Text() const
{
    std::string text;
    for (const auto &line : lines)
        text += line.first + "\\x1c" + line.second + "\n";
    return text;
}

// Splits at the first separator only, so later ones stay in the value. A line without one becomes
// a name with an empty value.
std::vector<std::pair<std::string, std::string>> ParseResultLines(const std::string &output)
{
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string &line : Lines(output)) {
        const size_t separator = line.find('\x1c');
        lines.emplace_back(line.substr(0, separator), separator == std::string::npos ? "" : line.substr(separator + 1));
    }
    return lines;
}

// Tokens a and b give "a" "b" and a line end. Quotes inside a token are not escaped.
std::string QueryLine(const std::vector<std::string> &tokens)
{
    std::string line;
    for (const std::string &token : tokens)
        line += (line.empty() ? "\"" : " \"") + token + "\"";
    return line + "\n";
}

// Calls that may overlap need different bases, as they would otherwise share the input, output and
// log files.
TransactionResult RunTransaction(const std::string &base, const TransactionRequest &request)
{
    MakeInstallFolders(base + "/home");
    WriteFile(base + ".in", request.input);
    std::vector<std::string> argv = {request.program, "-transx", "-messagelevel", request.level, "-messagelog",
                                     base + ".log"};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    ChildProcess child(argv, {.output = base + ".out",
                              .truncateOutput = true,
                              .errorOutput = base + ".err",
                              .input = base + ".in",
                              .env = {"TARNHOME=" + base + "/home"},
                              .stackLimit = request.stackLimit,
                              .fileSizeLimit = request.fileSizeLimit});
    // A timeout is recorded without leaving the function, so the output written up to the kill is
    // still collected.
    if (!child.WaitExit(request.timeout)) {
        ADD_FAILURE() << request.program << " did not finish";
        child.Kill();
    }
    TransactionResult result;
    // -1 stands for a child that has no exit code to report.
    result.exitCode = child.ExitCode().value_or(-1);
    result.lines = ParseResultLines(ReadFile(base + ".out"));
    result.log = ReadFile(base + ".log");
    // A sanitizer build reports its findings on standard error.
    const std::string errors = ReadFile(base + ".err");
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    return result;
}

} // namespace testsupport
