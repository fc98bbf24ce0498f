/*
 * Bounded line reading for configuration files: a line longer than the
 * limit is reported as such and skipped whole, never split into several.
 * The limit counts the line's own characters: neither a carriage return
 * before its end nor a UTF-8 byte-order mark before the first line counts.
 */
#ifndef CONDUIT_LINE_READER_H
#define CONDUIT_LINE_READER_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
#include <vector>
extern "C" {
#endif

enum {
    MEDIATOR_LINE_EOF = 0,          /* nothing left */
    MEDIATOR_LINE_OK = 1,           /* a line ended by a newline; buf holds it without the newline */
    MEDIATOR_LINE_TOO_LONG = 2,     /* more than `limit` characters, with or without a newline after them;
                                       the rest was skipped, buf holds the start */
    MEDIATOR_LINE_UNTERMINATED = 3, /* text after the last newline (at most `limit` characters); buf holds it */
    MEDIATOR_LINE_ERROR = 4         /* a read error */
};

/* Room a line needs beyond its own characters: a byte-order mark (3), a
 * carriage return (1) and the terminating NUL (1). */
#define MEDIATOR_LINE_EXTRA 5

/*
 * Reads one line of at most `limit` characters of its own into buf, which
 * holds limit + MEDIATOR_LINE_EXTRA bytes (limit >= 1). A carriage return
 * that ends the line (before its newline, or before the end of the stream)
 * is kept in buf but not counted. When first_line is set, a UTF-8
 * byte-order mark at its start is removed from buf and not counted.
 */
int mediator_read_line(FILE *stream, char *buf, size_t limit, int first_line);

#ifdef __cplusplus
}

/*
 * Reads every line of a stream: on_line(text, number) for each line (the
 * text after the last newline only when take_last), on_too_long(start,
 * number) for each line over `limit` characters, which is skipped whole.
 * Lines count from 1. A UTF-8 byte-order mark at the start of the stream is
 * not part of the first line: it is dropped. A carriage return before a
 * line's end stays in its text for the caller to handle, outside the limit.
 * False after a read error.
 */
template <typename OnLine, typename OnTooLong>
bool mediator_each_line(FILE *stream, size_t limit, bool take_last, OnLine on_line, OnTooLong on_too_long)
{
    std::vector<char> line(limit + MEDIATOR_LINE_EXTRA);
    char *buf = line.data();
    int number = 0;
    for (int kind; (kind = mediator_read_line(stream, buf, limit, number == 0)) != MEDIATOR_LINE_EOF;) {
        ++number;
        if (kind == MEDIATOR_LINE_ERROR)
            return false;
        if (kind == MEDIATOR_LINE_TOO_LONG && !take_last && feof(stream))
            continue; // text after the last newline is no line, whatever its length
        if (kind == MEDIATOR_LINE_TOO_LONG)
            on_too_long(buf, number);
        else if (kind == MEDIATOR_LINE_OK || take_last)
            on_line(buf, number);
    }
    return true;
}
#endif
#endif
