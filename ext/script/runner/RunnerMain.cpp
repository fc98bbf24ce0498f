// lumo_script_runner: runs one script for the script library, in a process
// of its own so the run can be ended at its time limit whatever the script
// does. Started by the library with the protocol socket as descriptor 3,
// /dev/null as its standard input and output, a pipe the library reads as
// its standard error (what a sanitizer or a library complains of) and the
// library's process id as its only argument; it dies with that process.
#include "RunnerInternal.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ScriptWire.h"

namespace {

using lumo::script::Clock;
using lumo::script::RunState;
namespace wire = lumo::script::wire;

// Address space for the interpreter's cap and what the runtime maps.
constexpr rlim_t kAddressSpace = rlim_t(wire::kMemoryLimit) + (192u << 20);
// Time the library has to send the run.
constexpr auto kSetupTime = std::chrono::seconds(30);

void Limit(int resource, rlim_t soft, rlim_t hard)
{
    const struct rlimit value = {soft, hard};
    setrlimit(resource, &value);
}

// The runner's own bounds, beside the library's kill at the deadline: CPU
// time past the limit, memory, no files written, no core files.
void SetLimits(long limitMs)
{
    const rlim_t seconds = rlim_t(limitMs / 1000 + 2);
    Limit(RLIMIT_CPU, seconds, seconds + 1);
    Limit(RLIMIT_FSIZE, 0, 0);
    Limit(RLIMIT_CORE, 0, 0);
    Limit(RLIMIT_NOFILE, 64, 64);
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer reserves far more address space than this.
    Limit(RLIMIT_AS, kAddressSpace, kAddressSpace);
#endif
}

// The run as the library sends it, up to "go".
bool ReadRun(RunState &state)
{
    const Clock::time_point deadline = Clock::now() + kSetupTime;
    for (;;) {
        char kind = 0;
        std::string payload;
        if (wire::Receive(state.fd, kind, payload, wire::kMaxFrame, deadline) != wire::Status::Ok)
            return false;
        std::string first;
        std::string second;
        switch (kind) {
        case wire::kLimits: {
            long long main = 0;
            long long end = 0;
            if (sscanf(payload.c_str(), "%ld %lld %lld", &state.limitMs, &main, &end) != 3 || end < main)
                return false;
            state.deadline = Clock::time_point(std::chrono::nanoseconds(main));
            state.end = Clock::time_point(std::chrono::nanoseconds(end));
            break;
        }
        case wire::kMibDir:
            state.mibDir = payload;
            break;
        case wire::kCallbackName:
            state.callbacks.push_back(payload);
            break;
        case wire::kInput:
            if (!wire::SplitPair(payload, first, second))
                return false;
            state.inputs.emplace_back(first, second);
            break;
        case wire::kSource:
            if (!wire::SplitPair(payload, state.chunkName, state.source))
                return false;
            break;
        case wire::kGo:
            return true;
        default:
            return false;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Die with the library's process; it may have gone before this line.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2 || getppid() != pid_t(atol(argv[1])))
        return 2;
    close_range(wire::kRunnerFd + 1, ~0U, 0);
    RunState state;
    state.fd = wire::kRunnerFd;
    try {
        if (!ReadRun(state))
            return 2;
    } catch (const std::bad_alloc &) {
        return 2;
    }
    SetLimits(state.limitMs);
    try {
        lumo::script::RunScript(state);
    } catch (const std::bad_alloc &) {
        wire::Send(state.fd, wire::kFailedOwn, "not enough memory", Clock::now() + std::chrono::seconds(1));
    }
    // No destructors, no interpreter close: nothing of the script runs after
    // its report.
    _exit(0);
}
