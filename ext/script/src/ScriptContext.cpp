// Script contexts: reading and compiling the script file, the pair lists,
// and freeing everything at the end.
#include "ScriptInternal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
}

namespace {

using lumo::script::kMemoryLimit;

constexpr off_t kScriptSizeLimit = 1 << 20;

// Every allocation of an interpreter is counted against its limit.
void *BoundedAlloc(void *ud, void *ptr, size_t osize, size_t nsize)
{
    auto *state = static_cast<ScriptState *>(ud);
    const size_t old = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        state->memoryUsed -= old;
        return nullptr;
    }
    if (nsize > old && state->memoryUsed - old + nsize > kMemoryLimit)
        return nullptr;
    void *grown = realloc(ptr, nsize);
    if (grown != nullptr)
        state->memoryUsed = state->memoryUsed - old + nsize;
    return grown;
}

// The script file, opened inside its folder without following a symbolic
// link at the last step; null when it cannot be read.
bool ReadScript(const char *path, std::string &text)
{
    const char *slash = strrchr(path, '/');
    std::string folder = slash == nullptr ? "." : std::string(path, slash == path ? 1 : size_t(slash - path));
    const char *name = slash == nullptr ? path : slash + 1;
    if (name[0] == '\0')
        return false;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    close(dir);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kScriptSizeLimit;
    if (ok) {
        text.resize(size_t(info.st_size));
        size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t got = read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                ok = false;
            else
                done += size_t(got);
        }
    }
    close(fd);
    return ok;
}

void FreePair(void *item, void *)
{
    auto *pair = static_cast<ScriptPair *>(item);
    free(pair->name);
    free(pair->value);
    ListFree(item, nullptr);
}

} // namespace

namespace lumo::script {

ScriptState *StateOf(lua_State *lua)
{
    return *static_cast<ScriptState **>(lua_getextraspace(lua));
}

} // namespace lumo::script

extern "C" ScriptContext *scriptStart(const char *path, int flags)
{
    if (path == nullptr || flags != 0)
        return nullptr;
    std::string source;
    try {
        if (!ReadScript(path, source))
            return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    auto *context = static_cast<ScriptContext *>(calloc(1, sizeof(ScriptContext)));
    ScriptState *state = new (std::nothrow) ScriptState;
    if (context == nullptr || state == nullptr) {
        free(context);
        delete state;
        return nullptr;
    }
    context->state = state;
    state->context = context;
    context->input = ListCreate();
    context->output = ListCreate();
    state->lua = lua_newstate(BoundedAlloc, state);
    if (context->input == nullptr || context->output == nullptr || state->lua == nullptr) {
        scriptEnd(context);
        return nullptr;
    }
    *static_cast<ScriptState **>(lua_getextraspace(state->lua)) = state;
    try {
        const char *slash = strrchr(path, '/');
        state->chunkName = std::string("=") + (slash != nullptr ? slash + 1 : path);
        // Text only: a precompiled chunk could break the interpreter.
        if (luaL_loadbufferx(state->lua, source.data(), source.size(), state->chunkName.c_str(), "t") !=
            LUA_OK) {
            const char *message = lua_tostring(state->lua, -1);
            state->compileError = message != nullptr ? message : "the script does not compile";
            lua_pop(state->lua, 1);
        } else {
            lua_setfield(state->lua, LUA_REGISTRYINDEX, "lumo.chunk");
        }
    } catch (const std::bad_alloc &) {
        scriptEnd(context);
        return nullptr;
    }
    return context;
}

extern "C" void scriptEnd(ScriptContext *context)
{
    if (context == nullptr)
        return;
    ScriptState *state = context->state;
    if (state != nullptr) {
        if (state->lua != nullptr)
            lua_close(state->lua);
        for (lumo::script::Callback *callback : state->callbacks)
            delete callback;
        delete state;
    }
    if (context->input != nullptr)
        ListDestroy(context->input, FreePair, nullptr);
    if (context->output != nullptr)
        ListDestroy(context->output, FreePair, nullptr);
    free(context->error);
    free(context);
}
