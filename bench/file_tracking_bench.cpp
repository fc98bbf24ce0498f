/*
 * Tracked-file reading: lines per second handed on by a tracked file that
 * follows a growing file, beside `tail -n0 -F` of the same file counted
 * line by line through a pipe (as `tail -F | wc -l`). Each is timed from
 * the start of the append of all lines to its last line read; both are
 * timed in pairs, the order alternating (medians with the spread).
 * Usage: file_tracking_bench [lines]   (default 1000000)
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_tracking.h"
#include "mediator_constants.h"
#include "TempTree.h"
#include "paired_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;

void append_lines(const std::string &path, long lines)
{
    FILE *f = std::fopen(path.c_str(), "a");
    for (long i = 0; i < lines; ++i)
        std::fprintf(f, "line %ld of the tracked-file benchmark\n", i);
    std::fclose(f);
}

double ours(const std::string &path, long lines)
{
    file_tracking ft;
    initialise_file_tracking(&ft, path.c_str());
    file_tracking_set_postrack(&ft, 1);
    char buffer[256];
    file_tracking_get_line(&ft, buffer, sizeof(buffer)); // opens at the end
    auto start = Clock::now();
    append_lines(path, lines);
    long got = 0;
    while (got < lines) {
        if (file_tracking_get_line(&ft, buffer, sizeof(buffer)) == 0)
            ++got;
        else
            usleep(1000);
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    finalise_file_tracking(&ft);
    return s;
}

double tail_follow(const std::string &path, long lines)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("tail", "tail", "-n0", "-F", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    usleep(500 * 1000); // tail has no ready signal
    auto start = Clock::now();
    append_lines(path, lines);
    long got = 0;
    char buffer[65536];
    while (got < lines) {
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            got += buffer[i] == '\n';
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    return got == lines ? s : -1;
}

} // namespace

int main(int argc, char **argv)
{
    long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (lines <= 0)
        lines = 1000000;
    testsupport::EnvironmentHome home("LUMO_HOME", "file_tracking_bench", {"var"},
                                      [] { initialise_mediator_constants(); });
    const std::string dir = home.path();

    // Pairs, the order alternating, each run on fresh files: the row gives
    // the medians with the spread. A tail run that lost lines gives no ratio.
    constexpr int kPairs = 3;
    benchpairs::Pairs pairs;
    std::string lost;
    for (int pair = 0; pair < kPairs; ++pair) {
        const std::string a = dir + "/ours" + std::to_string(pair) + ".log",
                          b = dir + "/tail" + std::to_string(pair) + ".log";
        std::fclose(std::fopen(a.c_str(), "w"));
        std::fclose(std::fopen(b.c_str(), "w"));
        double ours_s, tail_s;
        if (pair % 2 == 0) {
            ours_s = ours(a, lines);
            tail_s = tail_follow(b, lines);
        } else {
            tail_s = tail_follow(b, lines);
            ours_s = ours(a, lines);
        }
        if (tail_s <= 0)
            lost += std::string(lost.empty() ? "" : "; ") + "pair " + std::to_string(pair + 1) +
                    ": tail lost lines";
        else
            pairs.Add(lines / ours_s, lines / tail_s);
    }
    const std::string ratio = pairs.ratio.empty()
                                  ? "none - " + lost
                                  : benchpairs::Text(pairs.Ratio(), "%.2f") +
                                        (lost.empty() ? "" : " over the whole pairs; left out: " + lost);
    std::printf("lines %ld, %d pairs (order alternating), median (min-max)\n", lines, kPairs);
    std::printf("ROW tracked file vs tail -F piped to wc -l (lines/s) | %s lines/s | %s lines/s | "
                "tail -F piped to wc -l following the same lines | %s\n",
                benchpairs::Text(pairs.Measured(), "%.0f").c_str(), benchpairs::Text(pairs.Baseline(), "%.0f").c_str(),
                ratio.c_str());
    return lost.empty() ? 0 : 1;
}
