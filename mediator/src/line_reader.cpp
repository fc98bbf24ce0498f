// Bounded line reader for configuration files.
#include "line_reader.h"

#include <cstdio>
#include <cstring>

extern "C" int mediator_read_line(FILE *stream, char *buf, size_t limit, int first_line)
{
    if (stream == nullptr || buf == nullptr || limit < 1)
        return MEDIATOR_LINE_ERROR;
    // Everything up to limit + MEDIATOR_LINE_EXTRA - 1 characters is kept;
    // whether that is too long is decided at the line's end, once the mark
    // and the carriage return are known.
    const size_t room = limit + MEDIATOR_LINE_EXTRA - 1;
    size_t n = 0;
    bool overflow = false;
    int c;
    while ((c = std::getc(stream)) != EOF && c != '\n') {
        if (n < room)
            buf[n++] = static_cast<char>(c);
        else
            overflow = true;
    }
    buf[n] = '\0';
    if (c == EOF && std::ferror(stream))
        return MEDIATOR_LINE_ERROR;
    const bool read_any = n > 0;
    size_t own = n;
    if (first_line && n >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) {
        std::memmove(buf, buf + 3, n - 3 + 1);
        n -= 3;
        own = n;
    }
    if (!overflow && own > 0 && buf[own - 1] == '\r')
        --own;
    // A last line without its newline is over-long all the same: it is
    // skipped like any other, never cut and taken.
    const bool too_long = overflow || own > limit;
    if (c == EOF) {
        if (too_long)
            return MEDIATOR_LINE_TOO_LONG;
        return read_any ? MEDIATOR_LINE_UNTERMINATED : MEDIATOR_LINE_EOF;
    }
    return too_long ? MEDIATOR_LINE_TOO_LONG : MEDIATOR_LINE_OK;
}
