/*
 * lumo_example: the smallest complete program of the system, and the template
 * for every other one. It starts the core library as a monitor does, adds its
 * own properties and options, processes the properties file and the command
 * line, opens its message log, logs a few lines and shuts down.
 *
 *   lumo_example [-count N] [-greeting TEXT] [-ratio X] [-quiet]
 *                [-propsfile FILE] [-messagelog PATH|stdout|stderr]
 *                [-messagelevel debug|info|warn|error|fatal|1..5]
 *                [-help] [-version] [-dumpprops]
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <unistd.h>

#include "LumoZep.h"

namespace {

const char *const kProgram = "example";

// One row per own setting: the property, its default and the option bound to it.
struct PropertyRow {
    const char *name;
    LumoZepType type;
    const char *default_text; // STRING
    int default_int;          // INT
    double default_real;      // FLOAT
    const char *option;
    const char *help;
    LumoZepArgumentKind kind;
    int flag_value;
};

const PropertyRow kOwnProperties[] = {
    {"ExampleCount", LumoZepTYPE_INT, nullptr, 3, 0.0, "-count", "Number of greetings to log",
     LumoZepARG_OPTION, 0},
    {"ExampleGreeting", LumoZepTYPE_STRING, "hello", 0, 0.0, "-greeting", "The greeting to log",
     LumoZepARG_OPTION, 0},
    {"ExampleRatio", LumoZepTYPE_FLOAT, nullptr, 0, 0.5, "-ratio", "A ratio shown in the log",
     LumoZepARG_OPTION, 0},
    {"ExampleQuiet", LumoZepTYPE_INT, nullptr, 0, 0.0, "-quiet", "Log only the summary",
     LumoZepARG_FLAG, 1},
};

LumoZepError CreateOwnProperties()
{
    LumoZepError status;
    for (const PropertyRow &row : kOwnProperties) {
        if ((status = LumoZepPropCreate(row.name, row.type)) != LumoZepOK)
            return status;
        switch (row.type) {
        case LumoZepTYPE_INT: status = LumoZepPropSetValue(row.name, row.default_int); break;
        case LumoZepTYPE_FLOAT: status = LumoZepPropSetValue(row.name, row.default_real); break;
        default: status = LumoZepPropSetValue(row.name, row.default_text); break;
        }
        if (status != LumoZepOK)
            return status;
        status = row.kind == LumoZepARG_FLAG
                     ? LumoZepArgumentDefine(row.option, row.name, row.help, row.kind, row.type, row.flag_value)
                     : LumoZepArgumentDefine(row.option, row.name, row.help, row.kind, row.type);
        if (status != LumoZepOK)
            return status;
    }
    return LumoZepOK;
}

// "stdout" and "stderr" name those streams; anything else is a file opened
// for appending, created 0640 and never through a symbolic link, which the
// log then owns and closes.
void OpenMessageLog()
{
    char *path = nullptr;
    if (LumoZepPropGetValue("MessageLog", &path) != LumoZepOK)
        return;
    FILE *stream = nullptr;
    if (strcmp(path, "stdout") == 0) {
        LumoZepMsgSetStream(stdout);
    } else if (strcmp(path, "stderr") == 0) {
        LumoZepMsgSetStream(stderr);
    } else {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0 && (stream = fdopen(fd, "a")) == nullptr)
            close(fd);
        if (stream != nullptr)
            LumoZepMsgSetStream(stream);
        else
            fprintf(stderr, "Cannot open message log %s: %s - logging to stderr\n", path, strerror(errno));
    }
    free(path);
}

// MessageLevel: a word (case does not matter) or the level's number.
int ParseMessageLevel(const char *text, bool *known)
{
    static const struct {
        const char *word;
        int level;
    } kWords[] = {{"debug", LumoZepMSG_DEBUG},     {"info", LumoZepMSG_INFO},
                  {"information", LumoZepMSG_INFO}, {"warn", LumoZepMSG_WARNING},
                  {"warning", LumoZepMSG_WARNING},  {"error", LumoZepMSG_ERROR},
                  {"fatal", LumoZepMSG_FATAL}};
    *known = true;
    for (const auto &w : kWords)
        if (strcasecmp(text, w.word) == 0)
            return w.level;
    char *end = nullptr;
    long number = strtol(text, &end, 10);
    if (end != text && *end == '\0' && number >= LumoZepMSG_DEBUG && number <= LumoZepMSG_FATAL)
        return static_cast<int>(number);
    *known = false;
    return LumoZepMSG_WARNING;
}

void SetMessageLevel()
{
    char *text = nullptr;
    if (LumoZepPropGetValue("MessageLevel", &text) != LumoZepOK)
        return;
    bool known = false;
    LumoZepMsgSetLevel(ParseMessageLevel(text, &known));
    if (!known)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Unknown MessageLevel \"%s\" - using warn", text);
    free(text);
}

void RunExample()
{
    int count = 0, quiet = 0;
    double ratio = 0.0;
    char *greeting = nullptr;
    LumoZepPropGetValue("ExampleCount", &count);
    LumoZepPropGetValue("ExampleQuiet", &quiet);
    LumoZepPropGetValue("ExampleRatio", &ratio);
    LumoZepPropGetValue("ExampleGreeting", &greeting);

    LumoZepMsgLog(LumoZepMSG_INFO, "example starting: count=%d greeting=\"%s\" ratio=%g", count, greeting, ratio);
    if (!quiet)
        for (int i = 1; i <= count; ++i)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "%s #%d", greeting, i);
    if (ratio > 1.0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "ratio %g is above 1", ratio);
    LumoZepMsgLog(LumoZepMSG_INFO, "example done");
    free(greeting);
}

} // namespace

int main(int argc, char **argv)
{
    LumoVdxCatInit();
    LumoZepError status = LumoZepInitialise(kProgram, LumoPlBuildMonitorName(kProgram));
    if (status != LumoZepOK) {
        fprintf(stderr, "Failed to initialise the core library: %s\n", LumoZepStrError(status));
        return 1;
    }
    LumoPlSetReleaseInfo("lumo_example 1.0", __DATE__);

    if ((status = LumoZepMonitorInitialise()) != LumoZepOK ||
        (status = CreateOwnProperties()) != LumoZepOK ||
        (status = LumoZepArgumentProcess(argc, argv)) != LumoZepOK) {
        fprintf(stderr, "Start-up failed: %s\n", LumoZepStrError(status));
        return 1;
    }

    OpenMessageLog();
    SetMessageLevel();
    RunExample();

    LumoZepShutdown();
    LumoVdxCatClose();
    LumoZepMsgSetStream(stderr);
    return 0;
}
