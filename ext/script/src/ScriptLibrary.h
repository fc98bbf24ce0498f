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
// context's diagnostics text (malloc'd), or null when it wrote nothing.
char *ReadRunnerErrors(int readEnd, pid_t pid);

} // namespace lumo::script

struct ScriptState {
    std::string chunkName;
    std::string source;
    std::vector<lumo::script::Callback> callbacks;
    bool ran = false;
};

#endif
