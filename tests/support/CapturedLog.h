/*
 * The core library's message log captured for a test program: a private
 * install directory (TARNHOME), the library initialised, and every message at
 * Debug level written to a file the test reads back.
 *
 *   testsupport::CapturedLog log("httpreader", "http tests");
 *   ... EXPECT_NE(log.Take().find("GET /"), npos);
 *
 * Create it once per test program (a ::testing::Environment does), before any
 * property is defined; it ends with the program.
 */
#ifndef LUMO_TEST_SUPPORT_CAPTURED_LOG_H
#define LUMO_TEST_SUPPORT_CAPTURED_LOG_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace testsupport {

class CapturedLog {
public:
    // Makes the install directory, sets TARNHOME, initialises the core
    // library as `program` and sends its log to a file; `ok()` says whether
    // all of that worked.
    CapturedLog(const std::string &program, const std::string &description);
    ~CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    bool ok() const { return ok_; }
    const std::string &Home() const { return home_; }
    // Everything logged so far.
    std::string All();
    // Everything logged since the last Take().
    std::string Take();

private:
    std::string home_;
    std::string path_;
    FILE *file_ = nullptr;
    size_t taken_ = 0;
    bool ok_ = false;
};

// Sends standard error (fd 2) of the calling process to `path` (replacing
// the file): what the library writes before its log is set up lands there.
void RedirectStderr(const std::string &path);

} // namespace testsupport

#endif
