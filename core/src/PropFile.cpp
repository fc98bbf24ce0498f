// Reader of the properties file: entries "Name: literal", each applied to
// the property table as soon as it is complete.
//
// file:  nothing | file entry
// entry: NAME ':' value
// value: STRING | INT | FLOAT
#include "LumoZepInternal.h"
#include "PropScanner.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

// Line counter of the current read, for the error messages. One read runs at
// a time, at start, in the main thread.
int g_line = 0;

// Lets unique_ptr close the stream on every way out of the read; unique_ptr does not call it for a
// null pointer.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// The default stands for STRING: parse has already turned away tokens other than the three
// literals.
LumoZepType literalType(int token)
{
    switch (token) {
    case PropScanner::INT: return LumoZepTYPE_INT;
    case PropScanner::FLOAT: return LumoZepTYPE_FLOAT;
    default: return LumoZepTYPE_STRING;
    }
}

void reportOutOfRange(const std::string &name, const std::string &literal)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Properties file: value %s for property %s out of range at line %d",
                  literal.c_str(), name.c_str(), g_line);
}

// Sets one property from its literal. An unknown name, a wrong type or a refused value is logged
// and skipped, and reading goes on with the next entry.
void applyEntry(const std::string &name, int token, const std::string &literal)
{
    LumoZepType type;
    if (LumoZepPropGetType(name.c_str(), &type) != LumoZepOK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error setting property %s: %s", name.c_str(),
                      LumoZepStrError(LumoZepERROR_NO_PROP));
        return;
    }
    // There is no conversion between types: a float property written as 5 is an INT literal and is
    // ignored; it has to be 5.0.
    if (type != literalType(token)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Type mismatch for property '%s' - new value ignored",
                      name.c_str());
        return;
    }

    LumoZepError status = LumoZepFAIL;
    if (token == PropScanner::INT) {
        // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
        // would otherwise reject a good number. The INT_MAX test is needed where long is wider
        // than int: 3000000000 fits a 64-bit long but exceeds 2147483647.
        errno = 0;
        long value = std::strtol(literal.c_str(), nullptr, 10);
        if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
            reportOutOfRange(name, literal);
            return;
        }
        // The cast is required, as LumoZepPropSetValue reads an int from its variable arguments.
        status = LumoZepPropSetValue(name.c_str(), static_cast<int>(value));
    } else if (token == PropScanner::FLOAT) {
        double value = std::strtod(literal.c_str(), nullptr);
        if (std::isinf(value)) {
            reportOutOfRange(name, literal);
            return;
        }
        status = LumoZepPropSetValue(name.c_str(), value);
    } else {
        status = LumoZepPropSetValue(name.c_str(), literal.c_str());
    }

    // Marked only after success, so that a Name set later, even in the same file, keeps this path
    // instead of deriving its own.
    if (status == LumoZepOK)
        _LumoZepPropMarkExplicit(name.c_str());
    else
        LumoZepMsgLog(LumoZepMSG_ERROR, "Error setting property %s: %s", name.c_str(),
                      LumoZepStrError(status));
}

// Copies the scanner's line into g_line first, because _LumoZepProperror prints that counter.
LumoZepError syntaxError(const PropScanner &scanner, const char *message)
{
    g_line = scanner.line();
    _LumoZepProperror(message);
    return LumoZepFAIL;
}

// Reads entries until the input ends or breaks the grammar. The end is accepted only where an
// entry could start, so an empty file is fine but "Name:" alone is an error. Entries applied
// before an error stay in force.
LumoZepError parse(PropScanner &scanner)
{
    for (;;) {
        int token = scanner.next();
        if (token == PropScanner::END)
            return LumoZepOK;
        if (token != PropScanner::NAME)
            return syntaxError(scanner, "parse error");
        // A copy is needed: scanning the value overwrites the scanner's text.
        const std::string name = scanner.text();
        if (scanner.next() != ':')
            return syntaxError(scanner, "parse error");
        token = scanner.next();
        if (token != PropScanner::STRING && token != PropScanner::INT &&
            token != PropScanner::FLOAT)
            return syntaxError(scanner, "parse error");
        g_line = scanner.line();
        applyEntry(name, token, scanner.text());
    }
}

} // namespace

extern "C" {

void _LumoZepProperror(const char *message)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Properties file: %s at line %d", message ? message : "",
                  g_line);
}

// A file that cannot be opened is logged at info level only and gets its own error code, which
// lets the caller tell it from a syntax error (LumoZepFAIL).
LumoZepError _LumoZepPropReadFile(void)
{
    char *path = nullptr;
    LumoZepError status = LumoZepPropGetValue("PropsFile", &path);
    if (status != LumoZepOK)
        return status;
    std::unique_ptr<std::FILE, FileCloser> in(LumoNURLOpen(path, "r"));
    if (!in) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Failed to open Properties file: %s", path);
        std::free(path);
        return LumoZepERROR_OPENING_PROPS;
    }
    std::free(path);

    g_line = 0;
    // Declared after the stream it reads from, and outside the try block so that the handlers can
    // still ask it for the line.
    PropScanner scanner(in.get());
    // The scanner's own failures end the read like a syntax error; a library
    // never ends the process that loaded it.
    try {
        return parse(scanner);
    } catch (const PropScanError &e) {
        return syntaxError(scanner, e.message);
    } catch (const std::bad_alloc &) {
        return syntaxError(scanner, "out of memory in the scanner");
    }
}

} // extern "C"
