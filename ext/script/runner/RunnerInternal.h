// What the parts of the script runner share: the run's state, its time
// limits and the socket to the library.
#ifndef LUMO_SCRIPT_RUNNER_INTERNAL_H
#define LUMO_SCRIPT_RUNNER_INTERNAL_H

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <lua.h>
}

namespace lumo::script {

using Clock = std::chrono::steady_clock;

// One run, as the library sent it, and what it uses up.
struct RunState {
    lua_State *lua = nullptr;
    int fd = -1;
    long limitMs = 0;               // the limit the caller set (for messages)
    Clock::time_point deadline{};   // of the phase running now
    Clock::time_point end{};        // of the whole run, clean-up included
    bool cleaningUp = false;
    bool limitReached = false;      // the time-limit error was raised
    size_t memoryUsed = 0;          // the interpreter's
    size_t outputBytes = 0;         // the outputs the library keeps
    size_t snmpBytes = 0;           // net-snmp's sessions and requests in flight
    unsigned outputCalls = 0;
    unsigned callbackCalls = 0;
    std::map<std::string, size_t> outputs;  // name -> value size
    // A callback's answer: kept here, not in a local, so a Lua error
    // raised while it is handed over cannot leak it.
    std::string answer;
    std::string mibDir;
    std::vector<std::string> callbacks;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::string chunkName;
    std::string source;
};

// The state stored in the interpreter's extra space.
RunState *StateOf(lua_State *lua);
// Milliseconds left before the phase's deadline (0 when passed).
long RemainingMs(const RunState *state);
// Raises the time-limit error when the deadline has passed.
void CheckDeadline(lua_State *lua);
// Raises the time-limit error (does not return).
[[noreturn]] void TimeLimitError(lua_State *lua);
// Counts `bytes` of memory outside the interpreter (net-snmp's) against
// the run's cap, after a full collection when they do not fit at first
// (finalisers run: the caller checks what they may have changed); false,
// and nothing counted, when they do not fit.
bool ReserveMemory(lua_State *lua, size_t bytes);

// Adds the `snmp` table to the interpreter.
void OpenSnmp(lua_State *lua);

// Runs the script and its clean-up functions; reports outputs, callback
// calls and the end to the library.
void RunScript(RunState &state);

} // namespace lumo::script

#endif
