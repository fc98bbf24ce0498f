// Shared helpers of the property, option and properties-file tests: a private
// install directory per test program, a captured message log, forked
// children for the paths that end the process, and small file helpers.
#ifndef LUMO_PROP_TEST_SUPPORT_H
#define LUMO_PROP_TEST_SUPPORT_H

#include "LumoZep.h"
#include "LumoZepInternal.h"

#include "ChildProcess.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace proptest {

namespace fs = std::filesystem;

// One temporary TARNHOME per test program, made before any test runs (the
// library reads it once per process) and removed by the process that made it.
class InstallDir {
public:
    InstallDir()
    {
        char pattern[] = "/tmp/lumo-prop-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = made;
        owner_ = getpid();
        setenv("TARNHOME", path_.c_str(), 1);
    }
    ~InstallDir()
    {
        if (getpid() == owner_) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    pid_t owner_;
};

inline InstallDir &home()
{
    static InstallDir dir;
    return dir;
}

// Made at load time so that TARNHOME is set before anything asks for it.
inline const bool kHomeReady = (home(), true);

using testsupport::ReadFile;
using testsupport::WriteFile;

inline std::string stringProp(const char *name)
{
    char *value = nullptr;
    if (LumoZepPropGetValue(name, &value) != LumoZepOK)
        return "<missing>";
    std::string copy = value;
    std::free(value);
    return copy;
}

inline int intProp(const char *name)
{
    int value = -12345;
    LumoZepPropGetValue(name, &value);
    return value;
}

inline double floatProp(const char *name)
{
    double value = -12345.0;
    LumoZepPropGetValue(name, &value);
    return value;
}

inline std::string pidText()
{
    return std::to_string(static_cast<long>(getpid()));
}

// Fresh property and option tables per test, with the message log captured
// in a file of the install directory at Debug level.
class TablesFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(_LumoZepPropInitialise("lumotest"), LumoZepOK);
        ASSERT_EQ(_LumoZepArgInitialise(), LumoZepOK);
        logPath_ = home().path() + "/captured.log";
        log_ = std::fopen(logPath_.c_str(), "w");
        ASSERT_NE(log_, nullptr);
        LumoZepMsgSetStream(log_);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
    }
    void TearDown() override
    {
        LumoZepMsgSetStream(stderr);
        std::fclose(log_);
        _LumoZepArgShutdown();
        _LumoZepPropShutdown();
    }
    std::string log() const { return ReadFile(logPath_); }
    void clearLog()
    {
        std::fflush(log_);
        ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
        std::rewind(log_);
    }
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    size_t countLogged(const std::string &text) const { return testsupport::CountOf(log(), text); }

    std::string logPath_;
    FILE *log_ = nullptr;
};

// argv for LumoZepArgumentProcess from a list of words (program name first).
class Argv {
public:
    Argv(std::initializer_list<std::string> words) : words_(words)
    {
        for (std::string &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    explicit Argv(const std::vector<std::string> &words) : words_(words)
    {
        for (std::string &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

struct ChildOutcome {
    bool exited = false;
    int code = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs body in a forked child with standard output and error in files. The
// child ends with what body returns unless body ends the process itself.
// The wait is bounded; a child that hangs is killed.
inline ChildOutcome runInChild(const std::function<int()> &body)
{
    static int serial = 0;
    const std::string base = home().path() + "/child" + std::to_string(++serial);
    const std::string outPath = base + ".out", errPath = base + ".err";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(90);
        int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    ChildOutcome outcome;
    if (pid < 0)
        return outcome;
    const int status = testsupport::WaitChildBounded(pid, std::chrono::seconds(30));
    outcome.exited = WIFEXITED(status);
    outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.out = ReadFile(outPath);
    outcome.err = ReadFile(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return outcome;
}

} // namespace proptest

#endif
