// The cause a failed start repeats: the first refusal of a record file,
// named by file, line and reason.
#ifndef VEXO_REFUSAL_CAUSE_H
#define VEXO_REFUSAL_CAUSE_H

#include <string>

#include "LumoZepMsg.h"

namespace vexo {

// Keeps in `cause`, when it is still empty, "record file PATH line N: REASON".
// Without a reason given, the reason is the Error line this thread logged
// last: every refusal is logged right after the complaint that caused it.
inline void NoteRefusal(std::string &cause, const std::string &path, int line, const char *reason = nullptr)
{
    if (!cause.empty())
        return;
    char last[512] = "";
    if (reason == nullptr) {
        LumoZepMsgLastError(last, sizeof last);
        reason = last;
    }
    cause = "record file " + path + " line " + std::to_string(line) + ": " + reason;
}

} // namespace vexo

#endif
