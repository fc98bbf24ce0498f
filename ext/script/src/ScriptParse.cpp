// Running a script: each run is handed to a runner process of its own
// (lumo_script_runner, in the bin folder beside the library's lib folder)
// that holds the interpreter. This side sends the script and its inputs,
// serves the callbacks, collects the outputs and ends the runner at the
// run's time limit whatever the script does: a finaliser or error handler
// that loops, or one long library call, cannot hold a monitor's thread.
#include "ScriptLibrary.h"
#include "ScriptWire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace lumo::script {

namespace {

using wire::Clock;
using wire::Status;

// Time a runner gets past the limit to report before it is killed.
constexpr long kKillMarginMs = 500;
// Part of the limit kept for the script's clean-up functions.
constexpr long kGraceMaxMs = 3000;

std::once_flag g_mibOnce;
std::string g_mibDirectory;

std::once_flag g_runnerOnce;
std::string g_runner;

// The runner beside the library: <lib>/../bin/lumo_script_runner.
void FindRunner()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&FindRunner), &info) == 0 || info.dli_fname == nullptr)
        return;
    std::string library = info.dli_fname;
    const size_t slash = library.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
    g_runner = folder + "/../bin/lumo_script_runner";
}

void SetError(ScriptContext *context, const std::string &text)
{
    free(context->error);
    context->error = strdup(text.c_str());
}

// The script's error text, masked and then cut; none when the mask or
// memory failed.
void SetScriptError(ScriptContext *context, const std::string &text)
{
    try {
        std::string shown;
        size_t left = 0;
        if (MaskThenCut(context, text, SCRIPT_ERROR_MAX, shown, left))
            SetError(context, shown);
    } catch (const std::bad_alloc &) {
    }
}

std::string TimeLimitText(long limitMs)
{
    return "time limit of " + std::to_string(limitMs) + " ms reached";
}

// The environment a runner gets: only the sanitizers' settings.
std::vector<char *> RunnerEnvironment(std::vector<std::string> &texts)
{
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = getenv(name))
            texts.push_back(std::string(name) + "=" + value);
    }
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the runner with `fd` as its protocol socket and nothing else: its
// standard input and output are /dev/null, its standard error `errorFd`,
// its signals default and unblocked.
pid_t Spawn(int fd, int errorFd)
{
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    const std::string parent = std::to_string(getpid());
    std::vector<std::string> texts;
    std::vector<char *> environment = RunnerEnvironment(texts);
    char *argv[] = {g_runner.data(), const_cast<char *>(parent.c_str()), nullptr};
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, errorFd, 2) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, fd, wire::kRunnerFd) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 && posix_spawnattr_setsigdefault(&attributes, &all) == 0) {
        if (posix_spawn(&pid, g_runner.c_str(), &actions, &attributes, argv, environment.data()) != 0)
            pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends the runner (it has nothing left to do, or ran out of time) and
// returns how it ended.
int EndRunner(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return status;
}

// The outputs as the script leaves them: a name set again keeps its place.
bool KeepOutput(ScriptContext *context, const std::string &name, const std::string &value, size_t &kept)
{
    if (name.size() > wire::kOutputNameMax || value.size() > wire::kOutputValueMax ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
        return false;
    for (void *item = ListFirst(context->output); item != nullptr; item = ListNext(item)) {
        auto *pair = static_cast<ScriptPair *>(item);
        if (name == pair->name) {
            if (kept - strlen(pair->value) + value.size() > wire::kOutputTotalMax)
                return false;
            char *copy = strdup(value.c_str());
            if (copy == nullptr)
                return false;
            kept = kept - strlen(pair->value) + value.size();
            free(pair->value);
            pair->value = copy;
            return true;
        }
    }
    if (ListNumItems(context->output) >= wire::kOutputLimit || kept + name.size() + value.size() > wire::kOutputTotalMax)
        return false;
    auto *pair = static_cast<ScriptPair *>(ListAlloc(sizeof(ScriptPair)));
    if (pair == nullptr)
        return false;
    pair->name = strdup(name.c_str());
    pair->value = strdup(value.c_str());
    if (pair->name == nullptr || pair->value == nullptr) {
        free(pair->name);
        free(pair->value);
        ListFree(pair, nullptr);
        return false;
    }
    ListInsertAfter(context->output, pair, ListTail(context->output));
    kept += name.size() + value.size();
    return true;
}

// One callback call: "index\0text" in, the answer out.
std::string Answer(ScriptState *state, const std::string &payload)
{
    std::string index;
    std::string text;
    if (!wire::SplitPair(payload, index, text))
        return "0";
    const unsigned long at = strtoul(index.c_str(), nullptr, 10);
    if (at >= state->callbacks.size())
        return "0";
    CallRecord record{kCallMagic, nullptr};
    const int status = state->callbacks[at].function(&record, text.c_str(), &record.result);
    record.magic = 0;
    std::string answer = status != 1 ? "0" : record.result == nullptr ? "1" : std::string("2") + record.result;
    free(record.result);
    return answer;
}

struct Outcome {
    bool done = false;     // the runner said how the run ended
    bool success = false;
    bool hasText = false;
    std::string text;
    bool fromScript = false;  // the text is the script's, not the library's
};

// Sends the run to the runner and serves it until it reports its end or
// the deadline passes.
Outcome Converse(ScriptContext *context, int fd, long limitMs, Clock::time_point deadline)
{
    ScriptState *state = context->state;
    Outcome outcome;
    // The runner's deadlines on the same monotonic clock: the script's own
    // part, then the clean-up's, both ahead of the kill.
    const long grace = limitMs / 4 < kGraceMaxMs ? limitMs / 4 : kGraceMaxMs;
    const Clock::time_point end = deadline - std::chrono::milliseconds(kKillMarginMs);
    const auto since = [](Clock::time_point at) {
        return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    };
    std::string limits =
        std::to_string(limitMs) + " " + since(end - std::chrono::milliseconds(grace)) + " " + since(end);
    bool sent = wire::Send(fd, wire::kLimits, limits, deadline) == Status::Ok &&
                wire::Send(fd, wire::kMibDir, MibDirectory(), deadline) == Status::Ok;
    for (const Callback &callback : state->callbacks)
        sent = sent && wire::Send(fd, wire::kCallbackName, callback.name, deadline) == Status::Ok;
    for (void *item = ListFirst(context->input); sent && item != nullptr; item = ListNext(item)) {
        auto *pair = static_cast<ScriptPair *>(item);
        if (pair->name == nullptr || pair->value == nullptr)
            continue;
        sent = wire::Send(fd, wire::kInput, std::string(pair->name) + '\0' + pair->value, deadline) == Status::Ok;
    }
    sent = sent && wire::Send(fd, wire::kSource, state->chunkName + '\0' + state->source, deadline) == Status::Ok &&
           wire::Send(fd, wire::kGo, std::string(), deadline) == Status::Ok;
    if (!sent)
        return outcome;

    // The work a run hands this side is bounded like the run: so many
    // outputs (a name set again counts again) and callback calls, each of
    // a bounded size.
    size_t kept = 0;
    unsigned outputs = 0;
    unsigned calls = 0;
    for (;;) {
        char kind = 0;
        std::string payload;
        if (wire::Receive(fd, kind, payload, wire::kOutputNameMax + wire::kOutputValueMax + 64, deadline) !=
            Status::Ok)
            return outcome;
        if (kind == wire::kOutput) {
            std::string name;
            std::string value;
            if (++outputs > wire::kOutputLimit || !wire::SplitPair(payload, name, value) ||
                !KeepOutput(context, name, value, kept)) {
                outcome = Outcome{true, false, true, "the script's outputs are more than allowed"};
                return outcome;
            }
        } else if (kind == wire::kCall) {
            if (++calls > wire::kCallLimit) {
                outcome = Outcome{true, false, true, "the script's callback calls are more than allowed"};
                return outcome;
            }
            if (wire::Send(fd, wire::kAnswer, Answer(state, payload), deadline) != Status::Ok)
                return outcome;
        } else if (kind == wire::kDone || kind == wire::kFailed || kind == wire::kFailedOwn ||
                   kind == wire::kFailedNoText) {
            outcome = Outcome{true, kind == wire::kDone, kind == wire::kFailed || kind == wire::kFailedOwn, payload,
                              kind == wire::kFailed};
            return outcome;
        } else {
            return outcome;
        }
    }
}

} // namespace

const std::string &MibDirectory() { return g_mibDirectory; }

} // namespace lumo::script

extern "C" int Initialise_Mib_Processing(const char *mibdir)
{
    // The runners prepare net-snmp with this directory when a script opens
    // its first session.
    std::call_once(lumo::script::g_mibOnce, [mibdir] {
        if (mibdir != nullptr)
            lumo::script::g_mibDirectory = mibdir;
    });
    return 1;
}

extern "C" int scriptAddCallback(ScriptContext *context, const char *name, ScriptCallback function,
                                 int arguments)
{
    if (context == nullptr || context->state == nullptr || name == nullptr || name[0] == '\0' ||
        function == nullptr || arguments != 2)
        return 0;
    try {
        context->state->callbacks.push_back(lumo::script::Callback{name, function});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

extern "C" int scriptParse(ScriptContext *context)
{
    using namespace lumo::script;
    if (context == nullptr || context->state == nullptr)
        return 0;
    ScriptState *state = context->state;
    if (state->ran) {
        SetError(context, "the script has run already");
        return 0;
    }
    state->ran = true;
    const long limitMs = context->time_limit_ms > 0 ? context->time_limit_ms : SCRIPT_DEFAULT_TIME_LIMIT_MS;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs + kKillMarginMs);
    std::call_once(g_runnerOnce, FindRunner);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        SetError(context, std::string("the script could not be started: ") + strerror(errno));
        return 0;
    }
    int errorRead = -1;
    int errorWrite = -1;
    if (!OpenErrorPipe(errorRead, errorWrite)) {
        SetError(context, std::string("the script could not be started: ") + strerror(errno));
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    // The runner's end moved above the standard streams first, so the
    // spawn's dup2 always makes a new descriptor without close-on-exec.
    const int runnerEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    close(pair[1]);
    const pid_t pid = runnerEnd >= 0 && !g_runner.empty() ? Spawn(runnerEnd, errorWrite) : -1;
    if (runnerEnd >= 0)
        close(runnerEnd);
    close(errorWrite);
    if (pid < 0) {
        close(pair[0]);
        close(errorRead);
        SetError(context, "the script could not be started: no runner " + g_runner);
        return 0;
    }
    Outcome outcome;
    try {
        outcome = Converse(context, pair[0], limitMs, deadline);
    } catch (const std::bad_alloc &) {
        outcome = Outcome{true, false, true, "not enough memory"};
    }
    close(pair[0]);
    const int status = EndRunner(pid);
    free(context->diagnostics);
    context->diagnostics = ReadRunnerErrors(context, errorRead, pid);
    close(errorRead);
    if (outcome.done && outcome.success) {
        free(context->error);
        context->error = nullptr;
        return 1;
    }
    if (outcome.done) {
        free(context->error);
        context->error = nullptr;
        if (outcome.hasText && !outcome.fromScript)
            SetError(context, outcome.text);
        else if (outcome.hasText)
            SetScriptError(context, outcome.text);
        return 0;
    }
    // The runner did not report: killed at the deadline, by its CPU limit,
    // or ended some other way.
    if (Clock::now() >= deadline || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU))
        SetError(context, TimeLimitText(limitMs));
    else
        SetError(context, "the script ended abnormally");
    return 0;
}

extern "C" int makeTokenHandler(void *handle, void *slot, const char *text)
{
    auto *record = static_cast<lumo::script::CallRecord *>(handle);
    if (record == nullptr || record->magic != lumo::script::kCallMagic || slot != &record->result ||
        text == nullptr)
        return 0;
    char *copy = strdup(text);
    if (copy == nullptr)
        return 0;
    free(record->result);
    record->result = copy;
    return 1;
}
