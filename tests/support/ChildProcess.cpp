/*
 * Runs programs and forked test bodies as children with bounded waits. Start() opens the files and
 * pipes, forks, and makes the child leader of its own process group, whose id is pid_; signals go
 * to that whole group. Running() and Stop() both look for the leader's end without collecting it,
 * then leave that to Reap(), which clears pid_ and keeps the wait status for ExitCode() and
 * WaitStatus(). RunProgram() is built on the class, while RunInChild() forks by itself and waits
 * through WaitChildBounded().
 */
#include "ChildProcess.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char **environ;

namespace testsupport {

namespace {

// The calling process's environment with `changes` ("NAME=value") applied.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    for (const std::string &change : changes) {
        // The '=' is kept in the name so that a change to "HOME=" does not match "HOMEDIR=..."; a
        // change must therefore contain one.
        const std::string name = change.substr(0, change.find('=') + 1);
        bool replaced = false;
        for (std::string &entry : env)
            if (entry.compare(0, name.size(), name) == 0) {
                entry = change;
                replaced = true;
            }
        if (!replaced)
            env.push_back(change);
    }
    return env;
}

std::vector<char *> Pointers(std::vector<std::string> &texts)
{
    std::vector<char *> raw;
    for (std::string &text : texts)
        raw.push_back(text.data());
    raw.push_back(nullptr);
    return raw;
}

} // namespace

void ChildProcess::Start(const std::vector<std::string> &argv, const ChildOptions &options)
{
    Stop();
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = EnvironmentWith(options.env);
    std::vector<char *> rawArgs = Pointers(args);
    std::vector<char *> rawEnv = Pointers(env);
    const int outFlags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.truncateOutput ? O_TRUNC : O_APPEND);
    const int out = open(options.output.empty() ? "/dev/null" : options.output.c_str(), outFlags, 0600);
    if (out < 0)
        throw SupportError("cannot open " + options.output);
    const int err = options.errorOutput.empty() ? -1 : open(options.errorOutput.c_str(), outFlags, 0600);
    if (!options.errorOutput.empty() && err < 0) {
        close(out);
        throw SupportError("cannot open " + options.errorOutput);
    }
    const int in = open(options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        close(out);
        if (err >= 0)
            close(err);
        throw SupportError("cannot open " + options.input);
    }
    int inFds[2] = {-1, -1};
    int pipeFds[2] = {-1, -1};
    const bool piped = (!options.pipeStdin || pipe2(inFds, O_CLOEXEC) == 0) &&
                       (!options.pipeStdout || pipe2(pipeFds, O_CLOEXEC) == 0);
    if (!piped) {
        for (int fd : {out, in, err, inFds[0], inFds[1], pipeFds[0], pipeFds[1]})
            if (fd >= 0)
                close(fd);
        throw SupportError("pipe failed");
    }
    const rlimit stack{options.stackLimit, options.stackLimit};
    const rlimit fileSize{options.fileSizeLimit, options.fileSizeLimit};
    fflush(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before prctl took effect, in which case no death signal would
        // come; a changed parent id shows it.
        if (getppid() != parent)
            _exit(127);
        // A blocked mask and ignored signals survive exec, so the program would otherwise inherit
        // the test's.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGCHLD})
            signal(s, SIG_DFL);
        // The copies dup2 makes drop the close-on-exec flag that the originals carry, so they
        // survive execve.
        dup2(options.pipeStdin ? inFds[0] : in, 0);
        dup2(options.pipeStdout ? pipeFds[1] : out, 1);
        // Without a separate error file, standard error goes to the output file, even when
        // standard output is piped.
        dup2(err >= 0 ? err : out, 2);
        if (options.stackLimit != 0)
            setrlimit(RLIMIT_STACK, &stack);
        if (options.fileSizeLimit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        execve(rawArgs[0], rawArgs.data(), rawEnv.data());
        // The parent sees a failed exec as exit status 127, not as an exception from Start().
        _exit(127);
    }
    close(out);
    close(in);
    if (err >= 0)
        close(err);
    // If the parent kept this write end open, ReadLine() would never see the end of the output.
    if (options.pipeStdout)
        close(pipeFds[1]);
    if (options.pipeStdin)
        close(inFds[0]);
    if (pid_ < 0) {
        if (options.pipeStdin)
            close(inFds[1]);
        if (options.pipeStdout)
            close(pipeFds[0]);
        pid_ = 0;
        throw SupportError("fork failed");
    }
    setpgid(pid_, pid_); // also from this side, so Stop() never races the child
    ended_ = false;
    pending_.clear();
    status_ = 0;
    stdoutPipe_ = options.pipeStdout ? pipeFds[0] : -1;
    stdinPipe_ = options.pipeStdin ? inFds[1] : -1;
}

void ChildProcess::CloseInput()
{
    if (stdinPipe_ >= 0) {
        close(stdinPipe_);
        stdinPipe_ = -1;
    }
}

bool ChildProcess::Running()
{
    if (pid_ <= 0)
        return false;
    if (!LeaderEnded())
        return true;
    Reap();
    return false;
}

std::optional<int> ChildProcess::ExitCode()
{
    if (Running() || !ended_)
        return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ChildProcess::WaitExit(std::chrono::milliseconds timeout)
{
    return WaitFor([&] { return !Running(); }, timeout);
}

void ChildProcess::Signal(int signal)
{
    if (pid_ > 0)
        kill(-pid_, signal);
}

void ChildProcess::Stop(int signal, std::chrono::milliseconds grace)
{
    // The pipes are closed first, so a child blocked reading its input or writing its output can
    // go on and end.
    CloseInput();
    if (stdoutPipe_ >= 0) {
        close(stdoutPipe_);
        stdoutPipe_ = -1;
    }
    if (pid_ <= 0)
        return;
    kill(-pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!LeaderEnded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Reached whether or not the leader ended in time, so leftover group members are killed either
    // way. With Kill() the grace is 0 and the loop above does not wait.
    Reap();
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit)
{
    std::string line;
    return ReadLine(line, limit) ? line : std::string();
}

bool ChildProcess::ReadLine(std::string &line, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text comes first, so one read may serve several calls: "ab\ncd" gives "ab" and
        // leaves "cd" pending.
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (stdoutPipe_ < 0 || left.count() <= 0)
            return false;
        pollfd p{stdoutPipe_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the remaining time is worked
        // out afresh.
        if (poll(&p, 1, int(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(stdoutPipe_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending_.append(buffer, size_t(n));
    }
}

// True when the group leader has ended; it stays a zombie (its id, and so its
// group's id, cannot be reused) until Reap().
bool ChildProcess::LeaderEnded() const
{
    // With WNOHANG, waitid also returns 0 when nothing has ended and leaves si_pid 0, so the id
    // has to be compared; WNOWAIT leaves the zombie uncollected.
    siginfo_t info{};
    return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// Kills what is left of the group (workers of a master that ended), then
// collects the leader.
void ChildProcess::Reap()
{
    // The kill must come before waitpid: once the leader is collected its id may be reused, and
    // the signal could reach an unrelated group. It also ends a leader that is still running, on
    // which waitpid would block.
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = 0;
    ended_ = true;
}

std::string FindProgram(const std::vector<std::string> &candidates)
{
    // Candidates with a slash are tried first, in order. For bare names the PATH directory counts
    // before the candidate order: with {a, b}, b in the first directory wins over a in the second.
    // The list must not be empty, as the error names its first entry.
    for (const auto &c : candidates)
        if (c.find('/') != std::string::npos && access(c.c_str(), X_OK) == 0)
            return c;
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        for (const auto &c : candidates)
            if (c.find('/') == std::string::npos && access((dir + "/" + c).c_str(), X_OK) == 0)
                return dir + "/" + c;
    throw SupportError("program not found: " + candidates.front());
}

int RunProgram(const std::vector<std::string> &argv, const std::string &logFile, std::chrono::milliseconds limit)
{
    ChildProcess p(argv, {.output = logFile});
    if (!p.WaitExit(limit))
        throw SupportError(argv.front() + " did not finish in time"); // p's destructor stops it
    const int status = p.WaitStatus();
    // A program ended by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int WaitChildBounded(pid_t pid, std::chrono::milliseconds timeout)
{
    int status = 0;
    bool gone = false;
    const bool ended = WaitFor(
        [&] {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            // waitpid fails when `pid` is not a child of this process or was already collected;
            // the result is then -1, not a wait status.
            gone = r < 0;
            return r == pid || gone;
        },
        timeout, 5ms);
    if (gone)
        return -1;
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "child " << pid << " did not finish in time";
    }
    return status;
}

int RunInChild(const std::function<void()> &body, std::chrono::milliseconds timeout, const std::string &home)
{
    // Buffered output is flushed before the fork, or the child's own flush would write it a second
    // time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
        if (!home.empty())
            setenv("TARNHOME", home.c_str(), 1);
        body();
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors copied from the test program;
        // failures recorded in the child reach the parent through this exit code.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return WaitChildBounded(pid, timeout);
}

} // namespace testsupport
