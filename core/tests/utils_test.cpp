// Install directory, host name and process id. The install directory is
// cached for the life of a process, so each case runs in a forked child.
#include "LumoZepUtils.h"
#include "LumoZepMsg.h"
#include "LumoZepInternal.h"
#include "UtilsInternal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ChildOutcome {
    int status = -1;      // raw wait status
    std::string stderr_text;
};

// Runs body in a child whose standard error goes to a file; the child's exit
// status is what body returns (or what ends it first).
ChildOutcome run_in_child(const fs::path &dir, const std::function<int()> &body)
{
    fs::path err = dir / "child.err";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0)
            _exit(90);
        _exit(body());
    }
    ChildOutcome out;
    if (pid < 0)
        return out;
    // Bounded wait: the child has no reason to run for more than a moment.
    for (int i = 0; i < 3000; ++i) {
        pid_t r = waitpid(pid, &out.status, WNOHANG);
        if (r == pid)
            break;
        if (i == 2999) {
            kill(pid, SIGKILL);
            waitpid(pid, &out.status, 0);
        }
        usleep(10000);
    }
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    out.stderr_text = text.str();
    return out;
}

class InstallDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/utils_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::permissions(tmp_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(tmp_, ec);
    }
    fs::path tmp_;
};

TEST_F(InstallDir, UnsetOrEmptyTarnhomeMeansTheDefault)
{
    ChildOutcome out = run_in_child(tmp_, [] {
        unsetenv("TARNHOME");
        if (_LumoZepInstallDirFromEnvironment() != "/opt/tarnwell")
            return 2;
        setenv("TARNHOME", "", 1);
        if (_LumoZepInstallDirFromEnvironment() != "/opt/tarnwell")
            return 3;
        // Where the default directory exists, the public call gives it too.
        unsetenv("TARNHOME");
        if (access("/opt/tarnwell", R_OK | X_OK) == 0 &&
            std::string(LumoZepGetCORVAHOME()) != "/opt/tarnwell")
            return 4;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(out.status)) << out.stderr_text;
    EXPECT_EQ(WEXITSTATUS(out.status), 0) << out.stderr_text;
}

TEST_F(InstallDir, FirstValueIsKeptAndSharedByAllThreads)
{
    fs::create_directory(tmp_ / "a");
    fs::create_directory(tmp_ / "b");
    std::string a = (tmp_ / "a").string(), b = (tmp_ / "b").string();
    ChildOutcome out = run_in_child(tmp_, [&] {
        setenv("TARNHOME", a.c_str(), 1);
        std::vector<std::thread> threads;
        std::atomic<const char *> seen[8];
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&seen, i] { seen[i] = LumoZepGetCORVAHOME(); });
        for (auto &t : threads)
            t.join();
        for (auto &s : seen)
            if (s.load() != seen[0].load())
                return 2;
        if (a != seen[0].load())
            return 3;
        setenv("TARNHOME", b.c_str(), 1);
        if (a != LumoZepGetCORVAHOME())
            return 4;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(out.status)) << out.stderr_text;
    EXPECT_EQ(WEXITSTATUS(out.status), 0) << out.stderr_text;
}

TEST_F(InstallDir, InaccessibleDirectoryIsFatal)
{
    std::ofstream(tmp_ / "plain-file") << "x";
    std::vector<fs::path> bad = {tmp_ / "missing", tmp_ / "plain-file"};
    if (geteuid() != 0) {
        // Root reads and searches any directory, so this one only counts for others.
        fs::create_directory(tmp_ / "locked");
        fs::permissions(tmp_ / "locked", fs::perms::none);
        bad.push_back(tmp_ / "locked");
    }
    for (const fs::path &dir : bad) {
        SCOPED_TRACE(dir.string());
        ChildOutcome out = run_in_child(tmp_, [&] {
            setenv("TARNHOME", dir.c_str(), 1);
            LumoZepMsgSetStream(stderr);
            LumoZepGetCORVAHOME();
            return 0; // not reached: the fatal message ends the process
        });
        ASSERT_TRUE(WIFEXITED(out.status)) << out.stderr_text;
        EXPECT_EQ(WEXITSTATUS(out.status), 1);
        EXPECT_NE(out.stderr_text.find("Fatal Error: Failed to access CORVAHOME directory: " +
                                       dir.string()),
                  std::string::npos)
            << out.stderr_text;
    }
}

TEST(HostName, IsTheNodeNameAndStable)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    const char *first = LumoZepGetHostName();
    EXPECT_STREQ(first, u.nodename);
    EXPECT_EQ(LumoZepGetHostName(), first);
}

TEST(ProcessId, IsThisProcess)
{
    pid_t pid = 0;
    EXPECT_EQ(_LumoZepGetPID(&pid), LumoZepOK);
    EXPECT_EQ(pid, getpid());
    EXPECT_NE(_LumoZepGetPID(nullptr), LumoZepOK);
}

} // namespace
