// Running a script: the sandboxed libraries, the inputs, output(), the
// registered callbacks, sleep(), and the time limit of every run.
#include "ScriptInternal.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <poll.h>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace lumo::script {

namespace {

// Instructions between two looks at the clock.
constexpr int kHookInterval = 1000;

// Lua calls this every kHookInterval instructions during a run, and before every single
// instruction once TimeLimitError has set the count to 1. It returns normally until the deadline,
// after which it leaves through a Lua error.
void Hook(lua_State *lua, lua_Debug *)
{
    ScriptState *state = StateOf(lua);
    if (Clock::now() >= state->deadline)
        TimeLimitError(lua);
}

// Only what cannot reach the operating system: no files, programs, modules
// or precompiled chunks.
void OpenSandbox(lua_State *lua)
{
    // io, package, debug and coroutine are left out on purpose: a library that is not opened
    // leaves nothing to remove.
    static const luaL_Reg kLibraries[] = {{LUA_GNAME, luaopen_base},      {LUA_TABLIBNAME, luaopen_table},
                                          {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},
                                          {LUA_UTF8LIBNAME, luaopen_utf8},  {LUA_OSLIBNAME, luaopen_os}};
    for (const luaL_Reg &library : kLibraries) {
        // The last argument also sets the global of that name. The call leaves the library table
        // on the stack, hence the pop.
        luaL_requiref(lua, library.name, library.func, 1);
        lua_pop(lua, 1);
    }
    // The base library brings the loaders and collectgarbage with it, so they can only be removed
    // after the loop above.
    for (const char *name : {"dofile", "loadfile", "load", "require", "collectgarbage"}) {
        lua_pushnil(lua);
        lua_setglobal(lua, name);
    }
    // Of os only the clock and the calendar.
    lua_getglobal(lua, LUA_OSLIBNAME);
    lua_createtable(lua, 0, 3);
    for (const char *name : {"time", "clock", "date"}) {
        // The full os table lies just below the new one, so -2 reads from it. Once the value is
        // pushed, -2 is the new table, and the next line writes there.
        lua_getfield(lua, -2, name);
        lua_setfield(lua, -2, name);
    }
    lua_setglobal(lua, LUA_OSLIBNAME);
    lua_pop(lua, 1);
    // Scripts get no way to the table of loaded modules.
    lua_pushnil(lua);
    // luaL_requiref has entered each library here, the full os table included, so this must come
    // after the loop that opens them.
    lua_setfield(lua, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
}

// Linear search by exact name; null when there is none. Every pair in the list needs a name, which
// Output ensures by linking a pair only when both texts are set.
ScriptPair *FindPair(List list, const char *name)
{
    for (void *item = ListFirst(list); item != nullptr; item = ListNext(item)) {
        auto *pair = static_cast<ScriptPair *>(item);
        if (strcmp(pair->name, name) == 0)
            return pair;
    }
    return nullptr;
}

// Script function output(name, value). A known name gets its new value in place and keeps its
// position: host, size, host again leaves host first. That branch comes before the limit check, so
// a full list still accepts new values for names it holds. luaL_error does not return, so whatever
// was allocated is freed before it.
int Output(lua_State *lua)
{
    ScriptState *state = StateOf(lua);
    const char *name = luaL_checkstring(lua, 1);
    // Refuses a missing value but not nil: output('a', nil) stores the text "nil".
    luaL_checkany(lua, 2);
    const char *value = luaL_tolstring(lua, 2, nullptr);
    List list = state->context->output;
    if (ScriptPair *pair = FindPair(list, name)) {
        // Copied before the old value is freed, so a failed copy leaves the earlier output intact.
        char *copy = strdup(value);
        if (copy == nullptr)
            return luaL_error(lua, "not enough memory");
        free(pair->value);
        pair->value = copy;
        return 0;
    }
    if (ListNumItems(list) >= kOutputLimit)
        return luaL_error(lua, "more than %d outputs", int(kOutputLimit));
    auto *pair = static_cast<ScriptPair *>(ListAlloc(sizeof(ScriptPair)));
    if (pair == nullptr)
        return luaL_error(lua, "not enough memory");
    pair->name = strdup(name);
    pair->value = strdup(value);
    if (pair->name == nullptr || pair->value == nullptr) {
        free(pair->name);
        free(pair->value);
        ListFree(pair, nullptr);
        return luaL_error(lua, "not enough memory");
    }
    ListInsertAfter(list, pair, ListTail(list));
    return 0;
}

// Script function sleep(ms). The wait is cut to what the deadline leaves: sleep(5000) with 1200 ms
// left waits 1200 ms, and the check afterwards raises the limit error. Zero and negative values do
// not wait, and a signal can end the wait early.
int Sleep(lua_State *lua)
{
    ScriptState *state = StateOf(lua);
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

// One C function serves all registered callbacks; the closure's upvalue, set in Prepare, tells
// which one is meant.
int CallCallback(lua_State *lua)
{
    ScriptState *state = StateOf(lua);
    auto *callback = static_cast<Callback *>(lua_touserdata(lua, lua_upvalueindex(1)));
    const char *text = luaL_tolstring(lua, 1, nullptr);
    // The instruction hook cannot fire while the callback's own code runs, so the clock is checked
    // before handing over.
    CheckDeadline(lua);
    CallRecord record{kCallMagic, state, nullptr};
    const int status = callback->function(&record, text, &record.result);
    record.magic = 0;
    // Only 1 means success. A result stored before the callback failed is dropped.
    if (status != 1) {
        free(record.result);
        return luaL_error(lua, "callback %s failed", callback->name.c_str());
    }
    if (record.result == nullptr) {
        lua_pushnil(lua);
    } else {
        lua_pushstring(lua, record.result);
        free(record.result);
    }
    return 1;
}

// Builds the global table input. When a name occurs twice, the later pair wins.
void SetInputs(lua_State *lua, List input)
{
    lua_createtable(lua, 0, int(ListNumItems(input)));
    for (void *item = ListFirst(input); item != nullptr; item = ListNext(item)) {
        auto *pair = static_cast<ScriptPair *>(item);
        if (pair->name == nullptr || pair->value == nullptr)
            continue;
        lua_pushstring(lua, pair->value);
        lua_setfield(lua, -2, pair->name);
    }
    lua_setglobal(lua, "input");
}

// Everything a run needs, inside a protected call (out of memory raises).
int Prepare(lua_State *lua)
{
    ScriptState *state = StateOf(lua);
    OpenSandbox(lua);
    OpenSnmp(lua);
    SetInputs(lua, state->context->input);
    lua_register(lua, "output", Output);
    lua_register(lua, "sleep", Sleep);
    // Registered last, so a callback named "output" or "sleep" replaces the built-in function.
    for (Callback *callback : state->callbacks) {
        lua_pushlightuserdata(lua, callback);
        lua_pushcclosure(lua, CallCallback, 1);
        lua_setglobal(lua, callback->name.c_str());
    }
    return 0;
}

// Replaces the context's error text and returns 0, so callers can return its result directly.
// `text` must not point into the old context->error, which is freed first.
int Fail(ScriptContext *context, const char *text)
{
    free(context->error);
    context->error = strdup(text != nullptr ? text : "script failed");
    return 0;
}

} // namespace

// Whole milliseconds, rounded down and never negative: 0.9 ms left gives 0.
long RemainingMs(const ScriptState *state)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state->deadline - Clock::now());
    return left.count() > 0 ? long(left.count()) : 0;
}

void TimeLimitError(lua_State *lua)
{
    ScriptState *state = StateOf(lua);
    // Every instruction from now on fails, so a pcall inside the script
    // cannot swallow the stop.
    lua_sethook(lua, Hook, LUA_MASKCOUNT, 1);
    long limit = state->context->time_limit_ms > 0 ? state->context->time_limit_ms : SCRIPT_DEFAULT_TIME_LIMIT_MS;
    luaL_error(lua, "time limit of %d ms reached", int(limit));
    abort(); // luaL_error does not return
}

// For C functions, which the instruction hook does not interrupt; raises a Lua error once the
// deadline is reached.
void CheckDeadline(lua_State *lua)
{
    if (Clock::now() >= StateOf(lua)->deadline)
        TimeLimitError(lua);
}

} // namespace lumo::script

// Returns 1 when registered, else 0. Call it before scriptParse, because Prepare reads the list
// only once.
extern "C" int scriptAddCallback(ScriptContext *context, const char *name, ScriptCallback function,
                                 int arguments)
{
    if (context == nullptr || context->state == nullptr || name == nullptr || name[0] == '\0' ||
        function == nullptr || arguments != 2)
        return 0;
    try {
        context->state->callbacks.push_back(new lumo::script::Callback{name, function});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

// Returns 1 when the script ran to its end, else 0. A context runs once: `running` is not reset
// here, so a second call fails.
extern "C" int scriptParse(ScriptContext *context)
{
    using namespace lumo::script;
    if (context == nullptr || context->state == nullptr)
        return 0;
    ScriptState *state = context->state;
    if (!state->compileError.empty())
        return Fail(context, state->compileError.c_str());
    if (state->running)
        return Fail(context, "the script has run already");
    state->running = true;
    lua_State *lua = state->lua;
    const long limit = context->time_limit_ms > 0 ? context->time_limit_ms : SCRIPT_DEFAULT_TIME_LIMIT_MS;
    // Set before Prepare, so setting up counts against the limit too.
    state->deadline = Clock::now() + std::chrono::milliseconds(limit);

    lua_pushcfunction(lua, Prepare);
    if (lua_pcall(lua, 0, 0, 0) != LUA_OK) {
        const int result = Fail(context, lua_tostring(lua, -1));
        lua_pop(lua, 1);
        return result;
    }
    lua_sethook(lua, Hook, LUA_MASKCOUNT, kHookInterval);
    lua_getfield(lua, LUA_REGISTRYINDEX, "lumo.chunk");
    const int status = lua_pcall(lua, 0, 0, 0);
    // Also ends the per-instruction hook that TimeLimitError may have left.
    lua_sethook(lua, nullptr, 0, 0);
    if (status != LUA_OK) {
        // An error value that is not a text leaves no error text.
        free(context->error);
        context->error = nullptr;
        // lua_isstring would accept numbers as well; with this test error(42) leaves no error
        // text, just like error({}).
        if (lua_type(lua, -1) == LUA_TSTRING)
            Fail(context, lua_tostring(lua, -1));
        lua_pop(lua, 1);
        return 0;
    }
    free(context->error);
    context->error = nullptr;
    return 1;
}

// A callback hands its result over here, using the handle and slot it was given. The text is
// copied before the earlier result is freed, so a failed copy keeps that result; with several
// calls the last one counts.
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
