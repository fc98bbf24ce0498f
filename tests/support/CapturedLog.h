/*
 * The core library's message log captured in a test: written to a file at
 * Debug level and read back.
 *
 *   testsupport::MessageLogFile log(home + "/module.log");  // for one test
 *   ... EXPECT_TRUE(log.Has("opened"));
 *
 *   testsupport::CapturedLog log("httpreader", "http tests");  // per program
 *   ... EXPECT_NE(log.Take().find("GET /"), npos);
 */
#ifndef LUMO_TEST_SUPPORT_CAPTURED_LOG_H
#define LUMO_TEST_SUPPORT_CAPTURED_LOG_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>
#include <memory>
#include <string>

namespace testsupport {

// The message log sent to `path` (started afresh; an unnamed temporary file
// when empty) at Debug level; put back to standard error at the level it had
// on destruction.
class MessageLogFile {
public:
    explicit MessageLogFile(const std::string &path = std::string());
    // An unnamed temporary file at `level` (a LumoZepMSG_ level).
    explicit MessageLogFile(int level);
    ~MessageLogFile();
    MessageLogFile(const MessageLogFile &) = delete;
    MessageLogFile &operator=(const MessageLogFile &) = delete;

    bool ok() const { return file_ != nullptr; }
    // Everything logged so far.
    std::string Text() const;
    bool Has(const std::string &text) const { return Text().find(text) != std::string::npos; }
    // Waits (bounded) until the log holds `text`.
    bool WaitFor(const std::string &text, std::chrono::milliseconds timeout) const;
    // Everything logged since the last Take().
    std::string Take();

private:
    FILE *file_ = nullptr;
    int previousLevel_ = 0;
    size_t taken_ = 0;
};

// One test's message log in a temporary file.
using LogCapture = MessageLogFile;

// For a whole test program: a private install directory (TARNHOME), the core
// library initialised as `program`, and (unless `capture` is false, for
// programs that capture per test) its log in a MessageLogFile there. Create
// it once (a ::testing::Environment does), before any property is defined.
class CapturedLog {
public:
    CapturedLog(const std::string &program, const std::string &description, bool capture = true);
    ~CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    // Whether the directory, the library and the log file all came up.
    bool ok() const { return initialised_ && (!capture_ || (log_ != nullptr && log_->ok())); }
    const std::string &Home() const { return home_; }
    std::string All() const { return log_ != nullptr ? log_->Text() : std::string(); }
    std::string Take() { return log_ != nullptr ? log_->Take() : std::string(); }

private:
    std::string home_;
    pid_t owner_ = 0; // forked children leave the directory alone
    bool capture_ = true;
    bool initialised_ = false;
    std::unique_ptr<MessageLogFile> log_;
};

// What a captured log has gained since the window was made (for checks that
// a line is absent, since the log is shared by every case of the program).
class LogWindow {
public:
    explicit LogWindow(const CapturedLog &log) : log_(log), start_(log.All().size()) {}
    std::string text() const
    {
        const std::string all = log_.All();
        return all.size() > start_ ? all.substr(start_) : std::string();
    }

private:
    const CapturedLog &log_;
    size_t start_;
};

// Sends standard error (fd 2) of the calling process to `path` (replacing
// the file): what the library writes before its log is set up lands there.
void RedirectStderr(const std::string &path);

} // namespace testsupport

#endif
