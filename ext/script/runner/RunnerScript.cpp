// Running a script inside the runner: the counted allocator, the sandboxed
// libraries, the inputs, output(), the callbacks (served by the library),
// sleep(), finally(), and the time limit of every phase.
#include "RunnerInternal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <malloc.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include "ScriptWire.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace lumo::script {

namespace {

using wire::kMemoryLimit;

// Instructions between two looks at the clock.
constexpr int kHookInterval = 1000;
// Clean-up functions one script may register.
constexpr lua_Integer kFinallyLimit = 16;
// Longest text handed to a callback.
constexpr size_t kCallbackTextMax = 64u << 10;
constexpr const char *kFinallyKey = "lumo.finally";

// The run's memory apart from the interpreter's: the outputs the library
// keeps and what net-snmp holds.
size_t OtherMemory(const RunState *state) { return state->outputBytes + state->snmpBytes; }

// What the allocator holds for a block: its usable size and the chunk's
// header (glibc keeps one size_t before each chunk). A 33-byte text holds
// 48 bytes: counting what was asked for would let a run of small objects
// hold far more than the cap.
size_t Held(void *block) { return malloc_usable_size(block) + sizeof(size_t); }

// What a block of `size` bytes will hold, before it is made: glibc's chunk
// (the size and its header rounded up to 16 bytes, 32 at least).
size_t HeldFor(size_t size)
{
    const size_t chunk = (size + sizeof(size_t) + 15) & ~size_t(15);
    return chunk < 32 ? 32 : chunk;
}

// Every allocation of the interpreter counts against the run's memory, as
// what the allocator holds for it, together with the outputs and
// net-snmp's memory.
void *BoundedAlloc(void *ud, void *ptr, size_t, size_t nsize)
{
    auto *state = static_cast<RunState *>(ud);
    const size_t old = ptr != nullptr ? Held(ptr) : 0;
    if (nsize == 0) {
        free(ptr);
        state->memoryUsed -= old;
        return nullptr;
    }
    if (nsize > kMemoryLimit)
        return nullptr;
    const size_t wanted = HeldFor(nsize);
    if (wanted > old && state->memoryUsed - old + wanted + OtherMemory(state) > kMemoryLimit)
        return nullptr;
    void *grown = realloc(ptr, nsize);
    if (grown != nullptr)
        state->memoryUsed = state->memoryUsed - old + Held(grown);
    return grown;
}

// The library is gone: nothing is left to report to.
[[noreturn]] void LibraryGone() { _exit(1); }

void Send(const RunState *state, char kind, const std::string &payload)
{
    if (wire::Send(state->fd, kind, payload, Clock::time_point::max()) != wire::Status::Ok)
        LibraryGone();
}

void Hook(lua_State *lua, lua_Debug *)
{
    if (Clock::now() >= StateOf(lua)->deadline)
        TimeLimitError(lua);
}

// Only what cannot reach the operating system or the program's streams:
// no files, programs, modules, precompiled chunks or print.
void OpenSandbox(lua_State *lua)
{
    static const luaL_Reg kLibraries[] = {{LUA_GNAME, luaopen_base},      {LUA_TABLIBNAME, luaopen_table},
                                          {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},
                                          {LUA_UTF8LIBNAME, luaopen_utf8},  {LUA_OSLIBNAME, luaopen_os}};
    for (const luaL_Reg &library : kLibraries) {
        luaL_requiref(lua, library.name, library.func, 1);
        lua_pop(lua, 1);
    }
    for (const char *name : {"dofile", "loadfile", "load", "require", "collectgarbage", "print"}) {
        lua_pushnil(lua);
        lua_setglobal(lua, name);
    }
    // Of os only the clock and the calendar.
    lua_getglobal(lua, LUA_OSLIBNAME);
    lua_createtable(lua, 0, 3);
    for (const char *name : {"time", "clock", "date"}) {
        lua_getfield(lua, -2, name);
        lua_setfield(lua, -2, name);
    }
    lua_setglobal(lua, LUA_OSLIBNAME);
    lua_pop(lua, 1);
    // Runners start alike: math.random gets its seed from the system, not
    // from the clock and an address two runs may share.
    uint64_t seed[2] = {0, 0};
    if (getrandom(seed, sizeof seed, 0) == ssize_t(sizeof seed)) {
        lua_getglobal(lua, LUA_MATHLIBNAME);
        lua_getfield(lua, -1, "randomseed");
        lua_pushinteger(lua, lua_Integer(seed[0]));
        lua_pushinteger(lua, lua_Integer(seed[1]));
        lua_call(lua, 2, 0);
        lua_pop(lua, 1);
    }
    // Scripts get no way to the table of loaded modules.
    lua_pushnil(lua);
    lua_setfield(lua, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
}

enum class Kept { Yes, TooLarge, NoMemory };

// Sends one output to the library and counts it. No Lua error is raised in
// here: the C++ objects end before the caller raises one.
Kept KeepOutput(RunState *state, const char *name, size_t nameLength, const char *value, size_t valueLength)
{
    try {
        const std::string key(name, nameLength);
        const auto found = state->outputs.find(key);
        const size_t before = found == state->outputs.end() ? 0 : nameLength + found->second;
        const size_t after = state->outputBytes - before + nameLength + valueLength;
        if (after > wire::kOutputTotalMax)
            return Kept::TooLarge;
        if (after > state->outputBytes && state->memoryUsed + state->snmpBytes + after > kMemoryLimit)
            return Kept::NoMemory;
        Send(state, wire::kOutput, key + '\0' + std::string(value, valueLength));
        state->outputs[key] = valueLength;
        state->outputBytes = after;
    } catch (const std::bad_alloc &) {
        return Kept::NoMemory;
    }
    return Kept::Yes;
}

int Output(lua_State *lua)
{
    RunState *state = StateOf(lua);
    size_t nameLength = 0;
    size_t valueLength = 0;
    const char *name = luaL_checklstring(lua, 1, &nameLength);
    luaL_checkany(lua, 2);
    const char *value = luaL_tolstring(lua, 2, &valueLength);
    if (nameLength > wire::kOutputNameMax || memchr(name, '\0', nameLength) != nullptr)
        return luaL_error(lua, "output name longer than %d bytes or not a text", int(wire::kOutputNameMax));
    if (valueLength > wire::kOutputValueMax)
        return luaL_error(lua, "output %s is %d bytes, more than the %d allowed", name, int(valueLength),
                          int(wire::kOutputValueMax));
    // The caller gets texts: a NUL would cut the value short unseen.
    if (memchr(value, '\0', valueLength) != nullptr)
        return luaL_error(lua, "output %s holds a NUL byte", name);
    if (state->outputCalls >= wire::kOutputLimit)
        return luaL_error(lua, "more than %d outputs", int(wire::kOutputLimit));
    ++state->outputCalls;
    switch (KeepOutput(state, name, nameLength, value, valueLength)) {
    case Kept::Yes:
        return 0;
    case Kept::TooLarge:
        return luaL_error(lua, "outputs of more than %d bytes in all", int(wire::kOutputTotalMax));
    case Kept::NoMemory:
        break;
    }
    return luaL_error(lua, "not enough memory");
}

int Sleep(lua_State *lua)
{
    RunState *state = StateOf(lua);
    lua_Integer ms = luaL_checkinteger(lua, 1);
    CheckDeadline(lua);
    const long left = RemainingMs(state);
    if (ms > left)
        ms = left;
    if (ms > 0)
        poll(nullptr, 0, int(ms));
    CheckDeadline(lua);
    return 0;
}

// Hands one call to the library and waits for its answer, kept in
// state->answer. False when memory ran out.
bool AskLibrary(RunState *state, lua_Integer index, const char *text, size_t length)
{
    try {
        Send(state, wire::kCall, std::to_string(index) + '\0' + std::string(text, length));
        char kind = 0;
        if (wire::Receive(state->fd, kind, state->answer, wire::kMaxFrame, Clock::time_point::max()) !=
                wire::Status::Ok ||
            kind != wire::kAnswer || state->answer.empty())
            LibraryGone();
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A callback runs in the library's process: the call goes over the socket
// and the runner waits for its answer.
int CallCallback(lua_State *lua)
{
    RunState *state = StateOf(lua);
    const lua_Integer index = lua_tointeger(lua, lua_upvalueindex(1));
    const char *callback = state->callbacks[size_t(index)].c_str();
    size_t length = 0;
    const char *text = luaL_tolstring(lua, 1, &length);
    if (length > kCallbackTextMax)
        return luaL_error(lua, "callback %s: argument longer than %d bytes", callback, int(kCallbackTextMax));
    if (state->callbackCalls >= wire::kCallLimit)
        return luaL_error(lua, "more than %d callback calls", int(wire::kCallLimit));
    ++state->callbackCalls;
    CheckDeadline(lua);
    if (!AskLibrary(state, index, text, length))
        return luaL_error(lua, "not enough memory");
    if (state->answer[0] == '0')
        return luaL_error(lua, "callback %s failed", callback);
    if (state->answer[0] == '1')
        lua_pushnil(lua);
    else
        lua_pushlstring(lua, state->answer.data() + 1, state->answer.size() - 1);
    return 1;
}

// finally(f): f runs once the script has ended (an error, the time limit),
// in the part of the time limit kept for clean-up; not when the library
// kills the runner inside one long library call that the hook cannot
// interrupt.
int Finally(lua_State *lua)
{
    luaL_checktype(lua, 1, LUA_TFUNCTION);
    lua_getfield(lua, LUA_REGISTRYINDEX, kFinallyKey);
    const lua_Integer count = luaL_len(lua, -1);
    if (count >= kFinallyLimit)
        return luaL_error(lua, "more than %d clean-up functions", int(kFinallyLimit));
    lua_pushvalue(lua, 1);
    lua_seti(lua, -2, count + 1);
    return 0;
}

// Everything a run needs, inside a protected call (out of memory raises).
int Prepare(lua_State *lua)
{
    RunState *state = StateOf(lua);
    OpenSandbox(lua);
    OpenSnmp(lua);
    lua_createtable(lua, 0, int(state->inputs.size()));
    for (const auto &[name, value] : state->inputs) {
        lua_pushlstring(lua, value.data(), value.size());
        lua_setfield(lua, -2, name.c_str());
    }
    lua_setglobal(lua, "input");
    lua_register(lua, "output", Output);
    lua_register(lua, "sleep", Sleep);
    lua_newtable(lua);
    lua_setfield(lua, LUA_REGISTRYINDEX, kFinallyKey);
    lua_register(lua, "finally", Finally);
    for (size_t i = 0; i < state->callbacks.size(); ++i) {
        lua_pushinteger(lua, lua_Integer(i));
        lua_pushcclosure(lua, CallCallback, 1);
        lua_setglobal(lua, state->callbacks[i].c_str());
    }
    return 0;
}

// The clean-up functions, each in its own protected call; their errors
// are not the run's.
int RunFinally(lua_State *lua)
{
    lua_getfield(lua, LUA_REGISTRYINDEX, kFinallyKey);
    if (!lua_istable(lua, -1))
        return 0;
    const lua_Integer count = luaL_len(lua, -1);
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_geti(lua, -1, i);
        if (lua_pcall(lua, 0, 0, 0) != LUA_OK)
            lua_pop(lua, 1);
    }
    return 0;
}

// How the script's part ended. The ends the runner itself makes (the time
// limit, memory) are its own words; any other error text is the script's,
// sent with room past the caller's bound so that the caller masks its
// secrets before it cuts.
void Report(RunState &state, int status, bool limitReached)
{
    lua_State *lua = state.lua;
    if (status == LUA_OK)
        Send(&state, wire::kDone, std::string());
    else if (limitReached)
        Send(&state, wire::kFailedOwn, "time limit of " + std::to_string(state.limitMs) + " ms reached");
    else if (status == LUA_ERRMEM)
        Send(&state, wire::kFailedOwn, "not enough memory");
    else if (lua_type(lua, -1) == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(lua, -1, &length);
        const size_t sent = wire::kErrorTextMax + wire::kSecretMax;
        Send(&state, wire::kFailed, std::string(text, length < sent ? length : sent));
    } else
        // An error value that is not a text leaves no error text.
        Send(&state, wire::kFailedNoText, std::string());
}

} // namespace

RunState *StateOf(lua_State *lua) { return *static_cast<RunState **>(lua_getextraspace(lua)); }

long RemainingMs(const RunState *state)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state->deadline - Clock::now());
    return left.count() > 0 ? long(left.count()) : 0;
}

void TimeLimitError(lua_State *lua)
{
    RunState *state = StateOf(lua);
    state->limitReached = true;
    // Every instruction from now on fails, so a pcall inside the script
    // cannot swallow the stop.
    lua_sethook(lua, Hook, LUA_MASKCOUNT, 1);
    luaL_error(lua, "time limit of %d ms reached", int(state->limitMs));
    abort(); // luaL_error does not return
}

bool ReserveMemory(lua_State *lua, size_t bytes)
{
    RunState *state = StateOf(lua);
    const auto fits = [state, bytes] { return state->memoryUsed + OtherMemory(state) + bytes <= kMemoryLimit; };
    // What a caught error left behind is garbage the collector has not
    // reached yet: collect it before refusing. (Inside a finaliser the
    // collector is running already and this does nothing.)
    if (!fits())
        lua_gc(lua, LUA_GCCOLLECT);
    if (!fits())
        return false;
    state->snmpBytes += bytes;
    return true;
}

void CheckDeadline(lua_State *lua)
{
    if (Clock::now() >= StateOf(lua)->deadline)
        TimeLimitError(lua);
}

void RunScript(RunState &state)
{
    lua_State *lua = lua_newstate(BoundedAlloc, &state);
    if (lua == nullptr) {
        Send(&state, wire::kFailedOwn, "not enough memory");
        return;
    }
    state.lua = lua;
    *static_cast<RunState **>(lua_getextraspace(lua)) = &state;
    // Text only: a precompiled chunk could break the interpreter.
    int status = luaL_loadbufferx(lua, state.source.data(), state.source.size(), state.chunkName.c_str(), "t");
    if (status != LUA_OK) {
        Report(state, status, false);
        return;
    }
    lua_pushcfunction(lua, Prepare);
    status = lua_pcall(lua, 0, 0, 0);
    if (status != LUA_OK) {
        Report(state, status, false);
        return;
    }
    lua_sethook(lua, Hook, LUA_MASKCOUNT, kHookInterval);
    status = lua_pcall(lua, 0, 0, 0);
    // The clean-up may reach its own limit: the script's outcome stays.
    const bool limitReached = state.limitReached;

    // The clean-up gets the rest of the run's time, whatever the script
    // left behind; the script's own outcome is reported after it.
    state.cleaningUp = true;
    state.deadline = state.end;
    lua_sethook(lua, Hook, LUA_MASKCOUNT, kHookInterval);
    lua_pushcfunction(lua, RunFinally);
    if (lua_pcall(lua, 0, 0, 0) != LUA_OK)
        lua_pop(lua, 1);
    lua_sethook(lua, nullptr, 0, 0);
    Report(state, status, limitReached);
    // The interpreter is not closed: its finalisers are the script's code.
}

} // namespace lumo::script
