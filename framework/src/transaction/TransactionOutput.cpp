// Transaction mode's answer on standard output and the end of the process.
#include "Transaction.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "LumoZepMsg.h"

namespace {

constexpr char kTotalTime[] = "totalTime";

std::atomic<bool> g_exitGuarded{false};

// A byte that would end a line or split a field inside a name or value is
// written as a blank: nothing a test returns can forge a line of its own.
void AppendSafe(std::string &line, const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        line += (c == '\r' || c == '\n' || c == '\x1C' || c == '\x1D') ? ' ' : c;
    }
}

bool WriteLine(const char *name, const char *value)
{
    std::string line;
    line.reserve(strlen(name) + strlen(value) + 2);
    AppendSafe(line, name);
    line += TRANSX_FIELD_SEPARATOR;
    AppendSafe(line, value);
    line += '\n';
    return fwrite(line.data(), 1, line.size(), stdout) == line.size();
}

void ExitGuard(int status, void *)
{
    if (g_exitGuarded.load())
        transxExit(status);
}

} // namespace

extern "C" int transx_element(list_pairs *pairs, int count)
{
    bool written = true;
    bool totalTime = false;
    for (int i = 0; pairs != nullptr && i < count; ++i) {
        const char *name = pairs[i].name;
        const char *value = pairs[i].value;
        if (name == nullptr || value == nullptr)
            continue;
        if (strcmp(name, kTotalTime) == 0)
            totalTime = true;
        else if (name[0] == '_')
            continue;
        written = WriteLine(name, value) && written;
    }
    if (!totalTime)
        written = WriteLine(kTotalTime, TRANSX_NO_TOTAL_TIME) && written;
    // The exit that follows the result ends through the guard, ahead of any
    // handler registered while the test ran.
    if (transactionRunning == 1)
        transxGuardExit();
    return written ? 1 : 0;
}

extern "C" int transxWriteParseFailure(void)
{
    const bool written = WriteLine(kTotalTime, TRANSX_NO_TOTAL_TIME) &&
                         WriteLine("serviceLevel", "3") &&
                         WriteLine("resultString", "Parse Query Failed");
    return written ? 0 : -1;
}

extern "C" void transxExit(int status)
{
    // Only the answer matters now; threads of the test may still run, so
    // nothing is unwound or destroyed.
    const bool flushed = fflush(stdout) == 0 && !ferror(stdout);
    if (!flushed) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to write the transaction result");
        if (status == 0)
            status = 1;
    }
    if (FILE *log = LumoZepMsgGetStream())
        fflush(log);
    fflush(stderr);
    _exit(status);
}

extern "C" int transxGuardExit(void)
{
    g_exitGuarded.store(true);
    // Handlers run last-registered first: registering again puts the guard
    // ahead of whatever was registered since.
    return on_exit(ExitGuard, nullptr) == 0 ? 0 : -1;
}

extern "C" void transxUnguardExit(void)
{
    g_exitGuarded.store(false);
}
