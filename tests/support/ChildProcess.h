/*
 * Children of a test: a program run in its own process group with its output
 * in a file, stopped with bounded waits (the signal, then SIGKILL to the
 * group); and a body run in a forked child, for process-wide state.
 *
 *   testsupport::ChildProcess bridge({program, "-socketport", "0"},
 *       {.output = home.Path("bridge.out"), .env = {"TARNHOME=" + home.Root()}});
 *   bridge.Signal(SIGTERM);
 *   if (bridge.WaitExit(60s)) EXPECT_EQ(bridge.ExitCode(), 0);
 *
 * Start children from the test's main thread: a child is also ended when the
 * thread that started it ends (parent-death signal), so none outlives a
 * crashed test.
 */
#ifndef LUMO_TEST_SUPPORT_CHILD_PROCESS_H
#define LUMO_TEST_SUPPORT_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct ChildOptions {
    std::string output{};            // standard output and error, appended; empty: /dev/null
    bool truncateOutput = false;     // start the output file(s) afresh
    std::string errorOutput{};       // standard error apart, to this file, when set
    std::string input{};             // standard input from this file; empty: /dev/null
    bool pipeStdout = false;         // standard output to a pipe, read with ReadLine
    bool pipeStdin = false;          // standard input from a pipe, open until CloseInput
    std::vector<std::string> env{};  // "NAME=value" set in the child's environment
    rlim_t stackLimit = 0;           // RLIMIT_STACK when not 0
    rlim_t fileSizeLimit = 0;        // RLIMIT_FSIZE when not 0; writes past it fail with EFBIG
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string> &argv, const ChildOptions &options = {}) { Start(argv, options); }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] (a path) with argv; stops a child still running first.
    // Throws SupportError when it cannot.
    void Start(const std::vector<std::string> &argv, const ChildOptions &options = {});

    pid_t Pid() const { return pid_; }
    // True while the child has not ended (collects it when it has).
    bool Running();
    // The wait status of the ended child (valid once Running() is false).
    int WaitStatus() const { return status_; }
    // Once ended: its exit status, -1 when a signal ended it; else nullopt.
    std::optional<int> ExitCode();
    // Waits at most `timeout` for the end; whether it ended.
    bool WaitExit(std::chrono::milliseconds timeout = 60s);
    // Sends `signal` to the child's group while it runs.
    void Signal(int signal);
    // `signal` to the group, then SIGKILL when it has not ended within
    // `grace`; collects it.
    void Stop(int signal = SIGTERM, std::chrono::milliseconds grace = 5000ms);
    // SIGKILL to the group at once; collects it.
    void Kill() { Stop(SIGKILL, 0ms); }
    // Closes the piped standard input: the child reads its end.
    void CloseInput();
    // One line from the piped standard output within `limit`; empty when none.
    std::string ReadLine(std::chrono::milliseconds limit);
    // The same, telling an empty line from none: false when no whole line
    // came within `limit` or the output ended.
    bool ReadLine(std::string &line, std::chrono::milliseconds limit);

private:
    bool LeaderEnded() const;
    void Reap();

    pid_t pid_ = 0;
    bool ended_ = false;
    int status_ = 0;
    int stdoutPipe_ = -1;
    int stdinPipe_ = -1;
    std::string pending_; // read from the pipe, not yet a whole line
};

// An absolute program path: the first of `candidates` that is executable,
// else the name looked up in PATH; throws SupportError when none is found.
std::string FindProgram(const std::vector<std::string> &candidates);

// Runs a program to its end within `limit`, output appended to `logFile`.
// Returns its exit status (128 + signal when killed); throws when it cannot
// run or overruns.
int RunProgram(const std::vector<std::string> &argv, const std::string &logFile,
               std::chrono::milliseconds limit = 60000ms);

// Runs `body` in a forked child (TARNHOME set to `home` when not empty); the
// child exits 0 when no expectation failed there, 1 otherwise. A child still
// running after `timeout` is killed and the failure reported. Returns the
// wait status.
int RunInChild(const std::function<void()> &body, std::chrono::milliseconds timeout = 30s,
               const std::string &home = std::string());

// Waits at most `timeout` for `pid`; one still running then is killed (and
// the failure reported). Returns the wait status.
int WaitChildBounded(pid_t pid, std::chrono::milliseconds timeout);

inline bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

} // namespace testsupport

#endif
