/* Library start-up, the property table and the properties file. */
#include "ZepInternal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zep {

// Keeps the one State of the process and fills its property table from defaults, single calls and
// a properties file. The entry points that use the State hold its lock from start to end, settle a
// result code and trace it before returning, so trace lines follow the order of the changes.
// ZepInitialise has to come first, because the property calls, ZepMonitorInitialise and
// ZepArgumentProcess refuse to work without it. ZepArgumentProcess then reads the file named by
// PropsFile, which must have been set by that time.
State &state()
{
    static State *s = new State;
    return *s;
}

namespace {

// Accepts a decimal number that fills the whole text and fits an int. out is written only on
// success, so callers can pass a live field and keep its old value on failure.
bool parseInt(const std::string &text, int &out)
{
    if (text.empty())
        return false;
    // strtol sets errno on overflow but never clears it, so an old error would look like a new
    // one.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    // The check of *end refuses trailing text such as "12x"; the range check matters where long is
    // wider than int.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

// value must not be null, since it is assigned to a std::string.
Property text(const char *value)
{
    Property p;
    p.type = ZepTYPE_STRING;
    p.text = value;
    return p;
}

Property number(int value)
{
    Property p;
    p.type = ZepTYPE_INT;
    p.integer = value;
    return p;
}

// Unset, non-numeric, zero and negative values all give 0. Text after the digits is ignored, so
// "3x" counts as 3.
long countFromEnvironment(const char *name)
{
    const char *value = getenv(name);
    if (value == nullptr)
        return 0;
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    return (end != value && n > 0) ? n : 0;
}

/* One entry's value; false on a syntax error. */
bool applyEntry(State &s, const std::string &name, const Property &value)
{
    auto found = s.properties.find(name);
    if (found == s.properties.end()) {
        s.properties[name] = value;
        return true;
    }
    // A known property keeps its type: Buffering: "1" is refused because Buffering is an INT, and
    // so is Server: 5.
    if (found->second.type != value.type)
        return false;
    found->second = value;
    return true;
}

} // namespace

std::string traceValue(const std::string &name, const Property &property)
{
    // An INT is turned into text first, so the length shown for a Password exists for either type.
    std::string value = property.type == ZepTYPE_INT ? std::to_string(property.integer) : property.text;
    if (name == "Password")
        return "<" + std::to_string(value.size()) + " characters>";
    return value;
}

// Walks one index through the whole file as name, colon, value. Each entry is applied as soon as
// it is parsed, so an error further on does not undo it. The caller must hold the lock, as the
// table is changed directly.
int readPropertiesFile(State &s, const std::string &path)
{
    if (path.empty())
        return ZepERROR_OPENING_PROPS;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ZepERROR_OPENING_PROPS;
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string data = whole.str();
    size_t i = 0;
    const size_t n = data.size();
    auto isNameStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto isNameChar = [&](char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
    // Line ends count as blanks, so an entry may spread over several lines and several entries may
    // share one.
    auto skipBlank = [&] {
        while (i < n) {
            if (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r') {
                ++i;
            } else if (data[i] == '#') {
                // Stops on the line feed itself, which the next round skips as a blank.
                while (i < n && data[i] != '\n')
                    ++i;
            } else {
                break;
            }
        }
    };
    for (;;) {
        skipBlank();
        // The data may end only here, between entries; an empty file or one with only comments is
        // therefore valid.
        if (i >= n)
            return ZepOK;
        if (!isNameStart(data[i]))
            return ZepERROR_IN_PROPS;
        size_t start = i;
        while (i < n && isNameChar(data[i]))
            ++i;
        std::string name = data.substr(start, i - start);
        skipBlank();
        if (i >= n || data[i] != ':')
            return ZepERROR_IN_PROPS;
        ++i;
        skipBlank();
        // Guards the read of data[i] just below when the file ends after the colon.
        if (i >= n)
            return ZepERROR_IN_PROPS;
        Property value;
        if (data[i] == '"') {
            ++i;
            std::string textValue;
            bool closed = false;
            while (i < n) {
                char c = data[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash is dropped only before a quote or another backslash: a\"b gives a"b,
                // while \n stays as two characters.
                if (c == '\\' && i < n && (data[i] == '"' || data[i] == '\\'))
                    c = data[i++];
                textValue += c;
            }
            if (!closed)
                return ZepERROR_IN_PROPS;
            value.type = ZepTYPE_STRING;
            value.text = textValue;
        } else {
            // A lone "-" or any other character leaves no digits, and parseInt refuses that.
            // Digits end at the first other character, so 5abc gives 5 and abc starts the next
            // entry's name.
            size_t numberStart = i;
            if (data[i] == '-')
                ++i;
            while (i < n && data[i] >= '0' && data[i] <= '9')
                ++i;
            value.type = ZepTYPE_INT;
            if (!parseInt(data.substr(numberStart, i - numberStart), value.integer))
                return ZepERROR_IN_PROPS;
        }
        if (!applyEntry(s, name, value))
            return ZepERROR_IN_PROPS;
    }
}

} // namespace zep

using zep::state;
using zep::trace;

extern "C" int ZepInitialise(const char *name, const char *banner)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Returns before anything is changed, so an earlier initialisation stays in force.
    if (name == nullptr) {
        trace("ZepInitialise", ZepERROR_NULL_POINTER, {"", banner ? banner : ""});
        return ZepERROR_NULL_POINTER;
    }
    s.name = name;
    s.banner = banner ? banner : "";
    // Also drops names added by earlier calls or files. Sessions, message level and stream are not
    // reset here.
    s.properties.clear();
    s.properties["MessageLog"] = zep::text("");
    s.properties["PropsFile"] = zep::text("");
    s.properties["RulesFile"] = zep::text("");
    s.properties["MessageLevel"] = zep::text("warn");
    s.properties["Server"] = zep::text("ALERTBASE");
    s.properties["Username"] = zep::text("");
    /* No built-in password: the connection's password comes from the
     * properties file only. */
    s.properties["Password"] = zep::text("");
    s.properties["Buffering"] = zep::number(0);
    // Read on each initialisation, so a repeated call arms the failure counts again.
    s.failConnectsLeft = zep::countFromEnvironment("LUMO_PROBE_FAIL_CONNECT");
    s.failSendsLeft = zep::countFromEnvironment("LUMO_PROBE_FAIL_SEND");
    s.initialised = true;
    s.monitorInitialised = false;
    trace("ZepInitialise", ZepOK, {s.name, s.banner});
    return ZepOK;
}

extern "C" int ZepMonitorInitialise(void)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = s.initialised ? ZepOK : ZepERROR_NOT_INITED;
    if (rc == ZepOK)
        s.monitorInitialised = true;
    trace("ZepMonitorInitialise", rc, {});
    return rc;
}

extern "C" int ZepPropSetValue(const char *name, const char *value)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string shownName = name ? name : "";
    int rc = ZepOK;
    zep::Property shown;
    if (!s.initialised) {
        rc = ZepERROR_NOT_INITED;
    } else if (name == nullptr || value == nullptr) {
        rc = ZepERROR_NULL_POINTER;
    } else {
        auto found = s.properties.find(name);
        if (found == s.properties.end()) {
            found = s.properties.emplace(name, zep::text(value)).first;
        } else if (found->second.type == ZepTYPE_INT) {
            // On a mismatch the property keeps its old number, because parseInt writes only on
            // success.
            if (!zep::parseInt(value, found->second.integer))
                rc = ZepERROR_TYPE_MISMATCH;
        } else {
            found->second.text = value;
        }
        shown = found->second;
    }
    // A failed call traces the text that was offered instead of the stored value; it still goes
    // through traceValue, so a Password shows only its length.
    if (rc != ZepOK && value != nullptr)
        shown = zep::text(value);
    trace("ZepPropSetValue", rc, {shownName, zep::traceValue(shownName, shown)});
    return rc;
}

// The property's type decides what value must point to, an int or a char pointer, so the caller
// has to know the type beforehand.
extern "C" int ZepPropGetValue(const char *name, void *value)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string shownName = name ? name : "";
    std::string shownValue;
    int rc = ZepOK;
    if (!s.initialised) {
        rc = ZepERROR_NOT_INITED;
    } else if (name == nullptr || value == nullptr) {
        rc = ZepERROR_NULL_POINTER;
    } else {
        auto found = s.properties.find(name);
        if (found == s.properties.end()) {
            rc = ZepERROR_NO_PROP;
        } else if (found->second.type == ZepTYPE_INT) {
            *static_cast<int *>(value) = found->second.integer;
        } else {
            // The copy stays valid after the lock is released, even when the property is changed
            // later.
            char *copy = strdup(found->second.text.c_str());
            if (copy == nullptr)
                rc = ZepERROR_MALLOC_FAILED;
            else
                *static_cast<char **>(value) = copy;
        }
        // Only a successful read shows a value in the trace; failures show an empty text.
        if (rc == ZepOK)
            shownValue = zep::traceValue(shownName, found->second);
    }
    trace("ZepPropGetValue", rc, {shownName, shownValue});
    return rc;
}

extern "C" int ZepArgumentProcess(int argc, char **argv)
{
    (void)argv; /* the stand-in takes no options */
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string path;
    int rc;
    if (!s.initialised) {
        rc = ZepERROR_NOT_INITED;
    } else {
        // path is a copy, so a PropsFile entry inside the file can change the property without
        // affecting the read in progress.
        path = s.properties["PropsFile"].text;
        rc = zep::readPropertiesFile(s, path);
    }
    trace("ZepArgumentProcess", rc, {std::to_string(argc), path});
    return rc;
}

extern "C" void ZepMsgSetLevel(int level)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.level = level;
    trace("ZepMsgSetLevel", ZepOK, {std::to_string(level)});
}

extern "C" void ZepMsgSetStream(FILE *stream)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.stream = stream;
    trace("ZepMsgSetStream", ZepOK, {stream ? "stream" : "null"});
}

// Returns string literals and takes no lock, so the result needs no freeing and stays valid for
// the whole process.
extern "C" const char *ZepStrError(int status)
{
    switch (status) {
    case ZepOK: return "Success";
    case ZepFAIL: return "General failure";
    case ZepERROR_NULL_POINTER: return "Missing argument";
    case ZepERROR_MALLOC_FAILED: return "Out of memory";
    case ZepERROR_NOT_INITED: return "Library not initialised";
    case ZepERROR_NO_PROP: return "No such property";
    case ZepERROR_TYPE_MISMATCH: return "Value of the wrong type for the property";
    case ZepERROR_OPENING_PROPS: return "Cannot open the properties file";
    case ZepERROR_IN_PROPS: return "Error in the properties file";
    case ZepERROR_OPENING_RULES: return "Cannot open the rules file";
    case ZepERROR_NO_RULES: return "No rules read for the session";
    case ZepERROR_IN_RULES: return "The rules rejected the alert";
    case ZepERROR_CONNECT_FAILED: return "Cannot connect to the event server";
    case ZepERROR_NOT_CONNECTED: return "Not connected to the event server";
    case ZepERROR_REFUSED: return "The event server refused the message";
    case ZepERROR_BAD_SESSION: return "Not a session";
    default: return "Unknown error";
    }
}

extern "C" const char *ZepGetCORVAHOME(void)
{
    // The environment is looked at only on the first call; later changes of TARNHOME have no
    // effect. The string is never freed, so the returned pointer stays valid until the process
    // ends.
    static const std::string *home = [] {
        const char *value = getenv("TARNHOME");
        return new std::string(value != nullptr && value[0] != '\0' ? value : "/opt/tarnwell");
    }();
    return home->c_str();
}

extern "C" const char *ZepGetArch(void)
{
    return "linux2x86";
}
