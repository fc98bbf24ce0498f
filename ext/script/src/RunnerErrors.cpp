// A runner's standard error: a pipe the library reads once the runner has
// ended, so a fault of the runner (a sanitizer's report, a library's
// complaint) reaches the caller instead of /dev/null, bounded.
#include "ScriptLibrary.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace lumo::script {

namespace {

// What is read at most: more than a pipe holds, so a runner that has
// ended is read to its end.
constexpr size_t kReadMax = 1u << 20;

} // namespace

bool OpenErrorPipe(int &readEnd, int &writeEnd)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // The runner's end above the standard streams, so the spawn's dup2
    // always makes a new descriptor; this side never waits on its end.
    writeEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    close(ends[1]);
    readEnd = ends[0];
    if (writeEnd < 0 || fcntl(readEnd, F_SETFL, O_NONBLOCK) != 0) {
        if (writeEnd >= 0)
            close(writeEnd);
        close(readEnd);
        return false;
    }
    return true;
}

char *ReadRunnerErrors(const ScriptContext *context, int readEnd, pid_t pid)
{
    // Kept: the bound and the room the mask needs past it.
    const size_t keep = size_t(SCRIPT_DIAGNOSTICS_MAX) + SCRIPT_SECRET_MAX;
    try {
        std::string kept;
        size_t more = 0;
        char buffer[4096];
        while (kept.size() + more < kReadMax) {
            const ssize_t got = read(readEnd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            const size_t take = std::min(size_t(got), keep - kept.size());
            kept.append(buffer, take);
            more += size_t(got) - take;
        }
        if (kept.empty())
            return nullptr;
        // A text for the caller: masked before it is cut, NUL bytes shown.
        std::string shown;
        size_t left = 0;
        if (!MaskThenCut(context, kept, SCRIPT_DIAGNOSTICS_MAX, shown, left))
            left = kept.size();
        std::string text = "runner " + std::to_string(pid) + ": " + shown;
        if (more + left > 0)
            text += " [" + std::to_string(more + left) + " more bytes left out]";
        return strdup(text.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace lumo::script
