// Script contexts: reading the script file, the pair lists, and freeing
// everything at the end. The script itself runs in the runner program.
#include "ScriptLibrary.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 1 MiB (1048576 bytes); a file of exactly this size is still accepted.
constexpr off_t kScriptSizeLimit = 1 << 20;

// The script file, opened inside its folder without following a symbolic
// link at the last step; false when it cannot be read.
bool ReadScript(const char *path, std::string &text)
{
    const char *slash = strrchr(path, '/');
    // "dir/a.lua" gives "dir", "/a.lua" gives "/" and "a.lua" gives ".".
    std::string folder = slash == nullptr ? "." : std::string(path, slash == path ? 1 : size_t(slash - path));
    const char *name = slash == nullptr ? path : slash + 1;
    if (name[0] == '\0')
        return false;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file test below
    // then refuses it.
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    close(dir);
    if (fd < 0)
        return false;
    struct stat info;
    // Checked on the open descriptor, so the file tested is the one read even if the path is
    // replaced meanwhile.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kScriptSizeLimit;
    if (ok) {
        text.resize(size_t(info.st_size));
        size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t got = read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            // End of file here means the file shrank after fstat; failing avoids a script padded
            // with the NUL bytes resize put in.
            if (got <= 0)
                ok = false;
            else
                done += size_t(got);
        }
    }
    close(fd);
    return ok;
}

// The strings go first, since their pointers are read from the item that is released last.
void FreePair(void *item, void *)
{
    auto *pair = static_cast<ScriptPair *>(item);
    free(pair->name);
    free(pair->value);
    ListFree(item, nullptr);
}

} // namespace

extern "C" ScriptContext *scriptStart(const char *path, int flags)
{
    if (path == nullptr || flags != 0)
        return nullptr;
    // Zeroed memory leaves every pointer null, so scriptEnd can take a context that is only partly
    // built.
    auto *context = static_cast<ScriptContext *>(calloc(1, sizeof(ScriptContext)));
    ScriptState *state = new (std::nothrow) ScriptState;
    if (context == nullptr || state == nullptr) {
        free(context);
        delete state;
        return nullptr;
    }
    context->state = state;
    context->input = ListCreate();
    context->output = ListCreate();
    try {
        if (context->input == nullptr || context->output == nullptr || !ReadScript(path, state->source)) {
            scriptEnd(context);
            return nullptr;
        }
        const char *slash = strrchr(path, '/');
        // Lua shows a chunk name that starts with "=" as it stands: "/x/a.lua" becomes "=a.lua",
        // and messages say "a.lua".
        state->chunkName = std::string("=") + (slash != nullptr ? slash + 1 : path);
    } catch (const std::bad_alloc &) {
        scriptEnd(context);
        return nullptr;
    }
    return context;
}

// Also the clean-up for a failed scriptStart, hence the null checks on the lists. The error and
// diagnostics texts die with the context.
extern "C" void scriptEnd(ScriptContext *context)
{
    if (context == nullptr)
        return;
    delete context->state;
    if (context->input != nullptr)
        ListDestroy(context->input, FreePair, nullptr);
    if (context->output != nullptr)
        ListDestroy(context->output, FreePair, nullptr);
    free(context->error);
    free(context->diagnostics);
    free(context);
}
