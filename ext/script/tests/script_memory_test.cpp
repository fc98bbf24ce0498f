// The run's memory cap holds for the runner's resident memory: scripts of
// many small objects (each held in a chunk larger than it asks for) end at
// the cap with the runner's resident peak within the cap and the runner's
// own base.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LumoScript.h"

namespace {

// The run's cap, and the room allowed beyond it and the runner's base:
// the allocator's pages and the interpreter's stacks.
constexpr long kCapKiB = 64L << 10;
constexpr long kMarginKiB = 8L << 10;

struct RunResult {
    std::string error;
    long peakKiB = 0;  // the child's and its runner's resident peak
};

// Runs `script` in a child process of its own, so that the peak resident
// memory wait4 reports is that of this run's runner (or the child's own,
// when larger).
RunResult RunAlone(const std::string &dir, const std::string &script)
{
    const std::string path = dir + "/memory.s";
    std::ofstream(path) << script;
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        ScriptContext *context = scriptStart(path.c_str(), 0);
        std::string error = "no context";
        if (context != nullptr) {
            // Far beyond what filling the cap takes: the run must end at
            // the cap, not at the clock.
            context->time_limit_ms = 120000;
            error = scriptParse(context) == 1 ? "ran" : context->error != nullptr ? context->error : "no text";
        }
        const ssize_t written = write(ends[1], error.data(), error.size());
        _exit(written == ssize_t(error.size()) ? 0 : 1);
    }
    close(ends[1]);
    RunResult run;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.error.append(buffer, size_t(got));
    }
    close(ends[0]);
    int status = 0;
    struct rusage usage {};
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

TEST(ScriptMemoryTest, ManySmallObjectsEndAtTheCapWithinIt)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow and quarantine are no runner's memory";
#else
    char pattern[] = "/tmp/lumo-script-memory-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const RunResult base = RunAlone(dir, "output('a', 1)");
    ASSERT_EQ(base.error, "ran");
    const long bound = kCapKiB + base.peakKiB + kMarginKiB;
    std::cout << "runner base " << base.peakKiB / 1024 << " MiB, bound " << bound / 1024 << " MiB\n";
    const struct {
        const char *name;
        const char *script;
    } cases[] = {
        {"2 million short keys", "local t = {} for i = 1, 2e6 do t['k' .. i] = true end"},
        {"small tables", "local t = {} for i = 1, 1e8 do t[i] = {} end"},
        {"a chain of tables", "local t = {} for i = 1, 1e8 do t = {t} end"},
        {"closures", "local t = {} for i = 1, 1e8 do local v = i t[i] = function() return v end end"},
        {"texts of every small size", "local t = {} for i = 1, 1e8 do t[i] = string.rep('k', i % 100) .. i end"},
        {"recursion", "local function f() return 1 + f() end f()"},
        {"recursion with texts", "local function f(s) return #s + f(s .. 'x') end f('')"},
        {"garbage between kept tables",
         "local t = {} for i = 1, 1e8 do t[i] = {i} local junk = {i, i, i} junk = string.rep('j', i % 50) .. i end"},
    };
    for (const auto &c : cases) {
        const RunResult run = RunAlone(dir, c.script);
        std::cout << c.name << ": resident peak " << run.peakKiB / 1024 << " MiB\n";
        EXPECT_NE(run.error.find("not enough memory"), std::string::npos) << c.name << ": " << run.error;
        EXPECT_LE(run.peakKiB, bound) << c.name;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
#endif
}

} // namespace
