/*
 * Bounded line reading for configuration files: a line longer than the
 * limit is reported as such and skipped whole, never split into several.
 */
#ifndef CONDUIT_LINE_READER_H
#define CONDUIT_LINE_READER_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MEDIATOR_LINE_EOF = 0,          /* nothing left */
    MEDIATOR_LINE_OK = 1,           /* a line ended by a newline; buf holds it without the newline */
    MEDIATOR_LINE_TOO_LONG = 2,     /* more than size-1 characters, with or without a newline after them;
                                       the rest was skipped, buf holds the start */
    MEDIATOR_LINE_UNTERMINATED = 3, /* text after the last newline (at most size-1 characters); buf holds it */
    MEDIATOR_LINE_ERROR = 4         /* a read error */
};

/* Reads one line of at most size-1 characters into buf (size >= 2). */
int mediator_read_line(FILE *stream, char *buf, size_t size);

#ifdef __cplusplus
}

/*
 * Reads every line of a stream: on_line(text, number) for each line (the
 * text after the last newline only when take_last), on_too_long(start,
 * number) for each line over size-1 characters, which is skipped whole.
 * Lines count from 1. A UTF-8 byte-order mark at the start of the stream is
 * not part of the first line: it is dropped. False after a read error.
 */
template <typename OnLine, typename OnTooLong>
bool mediator_each_line(FILE *stream, char *buf, size_t size, bool take_last, OnLine on_line,
                        OnTooLong on_too_long)
{
    int number = 0;
    for (int kind; (kind = mediator_read_line(stream, buf, size)) != MEDIATOR_LINE_EOF;) {
        ++number;
        if (kind == MEDIATOR_LINE_ERROR)
            return false;
        if (number == 1 && strncmp(buf, "\xEF\xBB\xBF", 3) == 0)
            memmove(buf, buf + 3, strlen(buf + 3) + 1);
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
