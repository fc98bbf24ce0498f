// A test output module for the bridge's tests: records every event it is
// given, one line each, and can be told to fail.
//
// Its settings file (privateInfo.propFile) holds "key value" lines:
//   record <path>      the file the lines are appended to (required)
//   failinit 1         initModule fails, with an error text
//   failsends <n>      the first n sendEvent calls fail, with an error text
//   failwhile <path>   sendEvent fails (with an error text) while that file exists
//   errorsend 1        every successful sendEvent still leaves an error text
//   errorsend each     every successful sendEvent leaves an error text that
//                      names what was sent ("recorder: remark on <line>"), so
//                      each event gives a new text and a status event about
//                      such an error gives a text about that error
//   fields <a> <b>     the two data properties an event line shows
//                      (default: sender seq)
//
// Lines: "event <a> <b>" for an event (with the values of the two data
// properties, "-" for a missing one); "watch <severity> <service> <summary>" for a status event;
// "tree <type>" otherwise; "fail <sender> <seq>" for a failed send;
// "shutdown" when shut down. Each line is one write to a file opened for
// appending, so a crash never leaves half a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "LumoModule.h"
#include "Quill.h"

namespace {

struct Recorder {
    int fd = -1;
    long failSends = 0;
    std::string failWhile;
    bool errorOnSend = false;
    bool errorNamesEvent = false;
    std::string first = "data@sender", second = "data@seq";
    std::string current; // the line for the event being offered
    std::string currentFail;
};

void Append(Recorder &r, const std::string &line)
{
    const std::string text = line + "\n";
    ssize_t written = write(r.fd, text.data(), text.size());
    (void)written;
}

std::string Text(QUILLHANDLE node, const char *path)
{
    const char *value = static_cast<const char *>(Quill_getPropertyByPath(node, path, STRING_TYPE));
    return value != nullptr ? value : "-";
}

void SetError(char **errorStr, const std::string &text) { *errorStr = strdup(text.c_str()); }

} // namespace

extern "C" LUMO_MODULE_EXPORT int initModule(privateInfo *info, char **errorStr)
{
    std::ifstream in(info->propFile != nullptr ? info->propFile : "");
    std::string line, record;
    bool failInit = false;
    auto *r = new Recorder;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key;
        std::getline(words >> std::ws, value);
        if (key == "record")
            record = value;
        else if (key == "failinit")
            failInit = value == "1";
        else if (key == "failsends")
            r->failSends = std::atol(value.c_str());
        else if (key == "failwhile")
            r->failWhile = value;
        else if (key == "errorsend") {
            r->errorOnSend = value == "1" || value == "each";
            r->errorNamesEvent = value == "each";
        }
        else if (key == "fields") {
            std::istringstream names(value);
            std::string a, b;
            names >> a >> b;
            r->first = "data@" + a;
            r->second = "data@" + b;
        }
    }
    if (failInit || record.empty()) {
        SetError(errorStr, failInit ? "recorder: told to fail its start" : "recorder: no record file");
        delete r;
        return 0;
    }
    r->fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (r->fd < 0) {
        SetError(errorStr, "recorder: cannot open " + record);
        delete r;
        return 0;
    }
    info->data = r;
    return 1;
}

extern "C" LUMO_MODULE_EXPORT int customiseEvent(privateInfo *info, char **, QUILLHANDLE event)
{
    auto *r = static_cast<Recorder *>(info->data);
    const char *type = Quill_getQuillType(event);
    const std::string root = type != nullptr ? type : "";
    if (root == "event") {
        const std::string shown = Text(event, r->first.c_str()) + " " + Text(event, r->second.c_str());
        r->current = "event " + shown;
        r->currentFail = "fail " + shown;
    } else if (root == "watch") {
        r->current = "watch " + Text(event, "severity") + " " + Text(event, "service") + " " + Text(event, "summary");
        r->currentFail = "fail watch";
    } else {
        r->current = "tree " + root;
        r->currentFail = "fail tree";
    }
    return 1;
}

extern "C" LUMO_MODULE_EXPORT int sendEvent(privateInfo *info, char **errorStr)
{
    auto *r = static_cast<Recorder *>(info->data);
    struct stat status = {};
    const bool failing = r->failSends > 0 || (!r->failWhile.empty() && stat(r->failWhile.c_str(), &status) == 0);
    if (failing) {
        if (r->failSends > 0)
            --r->failSends;
        Append(*r, r->currentFail);
        SetError(errorStr, "recorder: send failed - 100% down");
        return 0;
    }
    Append(*r, r->current);
    if (r->errorOnSend)
        SetError(errorStr, r->errorNamesEvent ? "recorder: remark on " + r->current
                                              : std::string("recorder: %s%n sent with a remark"));
    return 1;
}

extern "C" LUMO_MODULE_EXPORT int shutdownModule(privateInfo *info, char **)
{
    auto *r = static_cast<Recorder *>(info->data);
    if (r == nullptr)
        return 1;
    Append(*r, "shutdown");
    close(r->fd);
    delete r;
    info->data = nullptr;
    return 1;
}
