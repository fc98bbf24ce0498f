// What the parts of the script library share: the per-context state and
// the run's time limit.
#ifndef LUMO_SCRIPT_INTERNAL_H
#define LUMO_SCRIPT_INTERNAL_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "LumoScript.h"

extern "C" {
#include <lua.h>
}

namespace lumo::script {

using Clock = std::chrono::steady_clock;

struct Callback {
    std::string name;
    ScriptCallback function;
};

// One call of a callback: `handle` of the C function, `slot` its result.
struct CallRecord {
    unsigned magic;
    ScriptState *state;
    char *result;
};
constexpr unsigned kCallMagic = 0x5C41C0DEu;

} // namespace lumo::script

struct ScriptState {
    lua_State *lua = nullptr;
    ScriptContext *context = nullptr;
    size_t memoryUsed = 0;
    std::string chunkName;
    std::string compileError;  // non-empty: the chunk did not compile
    std::vector<lumo::script::Callback *> callbacks;
    lumo::script::Clock::time_point deadline{};
    bool running = false;
};

namespace lumo::script {

// Memory one interpreter may hold.
constexpr size_t kMemoryLimit = 64u << 20;
// Output pairs one run may set.
constexpr unsigned kOutputLimit = 1000;

// The state stored in the interpreter's extra space.
ScriptState *StateOf(lua_State *lua);
// Milliseconds left before the run's deadline (0 when passed).
long RemainingMs(const ScriptState *state);
// Raises the time-limit error when the deadline has passed.
void CheckDeadline(lua_State *lua);
// Raises the time-limit error (does not return).
[[noreturn]] void TimeLimitError(lua_State *lua);

// Adds the `snmp` table to the interpreter.
void OpenSnmp(lua_State *lua);

} // namespace lumo::script

#endif
