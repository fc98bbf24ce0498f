// Value checks that the monitors' query parsers run on their fields.
#include <cstring>

#include "LumoZepMsg.h"
#include "ProfileReader.h"

namespace {

// Passing a null pointer to a "%s" conversion is undefined, so optional texts go through here
// before being logged.
const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty text passes, as there is no character to refuse. Signs and spaces are refused.
bool AllDigits(const char *text)
{
    for (; *text != '\0'; ++text) {
        if (!IsDigit(*text))
            return false;
    }
    return true;
}

// Accepts digits with at most one dot, so "1.5" passes and "1.2.3" fails at its second dot. Signs
// and exponents are refused.
bool IsReal(const char *text)
{
    int dots = 0;
    for (; *text != '\0'; ++text) {
        if (*text == '.') {
            if (++dots > 1)
                return false;
        } else if (!IsDigit(*text)) {
            return false;
        }
    }
    return true;
}

bool IsDottedQuad(const char *text)
{
    int parts = 0;
    const char *p = text;
    for (;;) {
        int digits = 0;
        int value = 0;
        // Stopping at four digits keeps the value at 9999 or below, so a long run of digits cannot
        // overflow, and still lets the check below see that there were too many.
        while (IsDigit(*p) && digits < 4) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (*p == '\0')
            return parts == 4;
        // A dot after the fourth part is refused here, which rules out both "1.2.3.4." and
        // "1.2.3.4.5".
        if (*p != '.' || parts == 4)
            return false;
        ++p;
    }
}

} // namespace

// Decides what happens to a refused value: 0 means the default now stands in the caller's buffer,
// -1 means the value is left as it was and must not be used. The default is not itself checked.
extern "C" int reportInvalidValue(const char *def, char *value, size_t size, const char *name,
                                  const char *file, const char *line)
{
    if (value == nullptr)
        return -1;
    // Strictly less than size leaves room for the terminator: a buffer of 4 takes "100" but not
    // "1000". A default that does not fit is reported as a parse error.
    if (def != nullptr && strlen(def) < size) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Using default value %s for %s in place of invalid value %s at line %s of "
                      "configuration file %s",
                      def, OrEmpty(name), value, OrEmpty(line), OrEmpty(file));
        // Comes after the log call, which still needs the refused value. memmove also copes with a
        // default that overlaps the buffer.
        memmove(value, def, strlen(def) + 1);
        return 0;
    }
    // With neither a default nor a file to name, the value is refused without a log line.
    if (def == nullptr && file == nullptr)
        return -1;
    LumoZepMsgLog(LumoZepMSG_ERROR, "Parse error at line %s of configuration file %s - Invalid value %s for %s",
                  OrEmpty(line), OrEmpty(file), value, OrEmpty(name));
    return -1;
}

// Returns 0 when the value is usable, either as given or replaced by the default, and -1
// otherwise. A valid value is not modified. The real and address checks follow the same contract.
extern "C" int checkInteger(char *value, size_t size, const char *name, const char *def,
                            const char *file, const char *line)
{
    if (value == nullptr)
        return -1;
    return AllDigits(value) ? 0 : reportInvalidValue(def, value, size, name, file, line);
}

extern "C" int checkReal(char *value, size_t size, const char *name, const char *def, const char *file,
                         const char *line)
{
    if (value == nullptr)
        return -1;
    return IsReal(value) ? 0 : reportInvalidValue(def, value, size, name, file, line);
}

extern "C" int checkIPAddress(char *value, size_t size, const char *name, const char *def,
                              const char *file, const char *line)
{
    if (value == nullptr)
        return -1;
    return IsDottedQuad(value) ? 0 : reportInvalidValue(def, value, size, name, file, line);
}
