/*
 * One-shot transaction-mode runs of a monitor program: the query and rule
 * lines on standard input, the result lines ("name\x1cvalue") read back.
 *
 *   testsupport::TransactionResult r = testsupport::RunTransaction(
 *       dir.Path("run1"), {.program = LUMO_HTTP_MONITOR, .input = QueryLine(tokens) + rules});
 *   EXPECT_EQ(r.Get("status"), "200") << r.Text();
 */
#ifndef LUMO_TEST_SUPPORT_TRANSACTION_RUN_H
#define LUMO_TEST_SUPPORT_TRANSACTION_RUN_H

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// One run's result lines, in order, with its exit status and message log.
struct TransactionResult {
    int exitCode = -1; // -1: ended by a signal or killed
    std::vector<std::pair<std::string, std::string>> lines;
    std::string log;

    // The value of the first line named `name`, or "<absent>".
    std::string Get(const std::string &name) const;
    bool Has(const std::string &name) const { return Get(name) != "<absent>"; }
    int Count(const std::string &name) const;
    std::vector<std::string> Names() const;
    // The lines as text, the separator shown as \x1c, for failure messages.
    std::string Text() const;
};

// The result lines of a transaction-mode run's standard output.
std::vector<std::pair<std::string, std::string>> ParseResultLines(const std::string &output);

// A query line: every token in double quotes, separated by spaces.
std::string QueryLine(const std::vector<std::string> &tokens);

struct TransactionRequest {
    std::string program{};             // absolute path
    std::string input{};               // standard input: query and rule lines
    std::vector<std::string> args{};   // after -transx and the message log options
    std::string level = "debug";       // -messagelevel
    rlim_t stackLimit = 0;             // RLIMIT_STACK when not 0
    rlim_t fileSizeLimit = 0;          // RLIMIT_FSIZE when not 0
    std::chrono::milliseconds timeout = 60s;
};

// Runs `request.program -transx -messagelevel <level> -messagelog <base>.log
// args...` with TARNHOME <base>/home, input from <base>.in, output to
// <base>.out and <base>.err. A run that overruns is killed and the test
// fails; so does one whose standard error holds a sanitizer's report.
TransactionResult RunTransaction(const std::string &base, const TransactionRequest &request);

} // namespace testsupport

#endif
