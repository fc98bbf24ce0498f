// The library's side of a context: the script's text, the callbacks, and
// the runner program each run is handed to.
#ifndef LUMO_SCRIPT_LIBRARY_H
#define LUMO_SCRIPT_LIBRARY_H

#include <string>
#include <vector>

#include <sys/types.h>

#include "LumoScript.h"

namespace lumo::script {

struct Callback {
    std::string name;
    ScriptCallback function;
};

// One call of a callback: `handle` of the C function, `slot` its result.
struct CallRecord {
    unsigned magic;
    char *result;
};
constexpr unsigned kCallMagic = 0x5C41C0DEu;

// The MIB directory given to Initialise_Mib_Processing ("" for none).
const std::string &MibDirectory();

// A pipe for a runner's standard error: `writeEnd` (close-on-exec, above
// the standard streams) for the runner, `readEnd` (non-blocking) for this
// side. False when it cannot be made.
bool OpenErrorPipe(int &readEnd, int &writeEnd);
// What the runner `pid`, which has ended, wrote to `readEnd`: the
// context's diagnostics text (malloc'd, masked with the context's mask),
// or null when it wrote nothing.
char *ReadRunnerErrors(const ScriptContext *context, int readEnd, pid_t pid);

// `text`, which a run produced, as the caller may see it in `shown`: each
// piece between NUL bytes through the context's mask (when it has one),
// the NUL bytes as "\0", then cut to `max` bytes; `left` is how many bytes
// the cut left out. False (nothing shown) when the mask failed. Throws
// std::bad_alloc.
bool MaskThenCut(const ScriptContext *context, const std::string &text, size_t max, std::string &shown,
                 size_t &left);

} // namespace lumo::script

struct ScriptState {
    std::string chunkName;
    std::string source;
    std::vector<lumo::script::Callback> callbacks;
    bool ran = false;
};

#endif
