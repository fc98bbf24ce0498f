// Bounded line reader for configuration files.
#include "line_reader.h"

#include <cstdio>

extern "C" int mediator_read_line(FILE *stream, char *buf, size_t size)
{
    if (stream == nullptr || buf == nullptr || size < 2)
        return MEDIATOR_LINE_ERROR;
    size_t n = 0;
    bool too_long = false;
    int c;
    while ((c = std::getc(stream)) != EOF && c != '\n') {
        if (n + 1 < size)
            buf[n++] = static_cast<char>(c);
        else
            too_long = true;
    }
    buf[n] = '\0';
    if (c == EOF) {
        if (std::ferror(stream))
            return MEDIATOR_LINE_ERROR;
        // A last line without its newline is over-long all the same: it is
        // skipped like any other, never cut and taken.
        if (too_long)
            return MEDIATOR_LINE_TOO_LONG;
        return n == 0 ? MEDIATOR_LINE_EOF : MEDIATOR_LINE_UNTERMINATED;
    }
    return too_long ? MEDIATOR_LINE_TOO_LONG : MEDIATOR_LINE_OK;
}
