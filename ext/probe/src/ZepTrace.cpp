/* The call trace and the failure controls that tests use. */
#include "ZepInternal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace zep {

namespace {

// Keeps each trace record on one line with tabs only between its fields; the backslash is doubled
// so that escapes stay unambiguous. The unsigned loop variable keeps the table index within 0 to
// 15: byte 0x1b gives digits 1 and 11, written \x1b. Bytes from 0x80 up pass unchanged, so UTF-8
// text stays readable.
std::string escape(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

void appendLine(const std::string &line)
{
    // Without this variable tracing is off, and a file that cannot be opened is passed over as
    // well: the traced call's result never depends on the trace.
    const char *path = getenv("LUMO_PROBE_TRACE");
    if (path == nullptr || path[0] == '\0')
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    /* One write per line keeps lines whole when several processes append. */
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        // An interrupted write is tried again; other errors give up the rest of the line.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A template because the two overloads bring different containers. The record is call, result,
// then the escaped arguments.
template <typename Range> void traceRange(const char *call, int result, const Range &args)
{
    std::string line = call;
    line += '\t';
    line += std::to_string(result);
    for (const std::string &arg : args) {
        line += '\t';
        line += escape(arg);
    }
    line += '\n';
    appendLine(line);
}

} // namespace

void trace(const char *call, int result, std::initializer_list<std::string> args)
{
    traceRange(call, result, args);
}

void trace(const char *call, int result, const std::vector<std::string> &args)
{
    traceRange(call, result, args);
}

// Reads the file afresh on each call; an unset variable or an absent file means no words, hence no
// forced failures.
std::set<std::string> controlWords()
{
    std::set<std::string> words;
    const char *path = getenv("LUMO_PROBE_CONTROL");
    if (path == nullptr || path[0] == '\0')
        return words;
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return words;
    char word[64];
    /* A control file holds a few short words; anything longer is ignored. */
    while (fscanf(file, "%63s", word) == 1)
        words.insert(word);
    fclose(file);
    return words;
}

} // namespace zep
