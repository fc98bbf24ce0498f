/*
 * The process-wide message log: one line per call with the local time, the
 * level word and the text, written and flushed under one lock. Rotates by
 * size ("_old") or daily ("_%Y-%m-%d"), recreates a deleted file.
 */
#ifndef LUMOZEP_MSG_H
#define LUMOZEP_MSG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LumoZepMSG_SYSTEM = 0, /* always written */
    LumoZepMSG_DEBUG = 1,
    LumoZepMSG_INFO = 2,
    LumoZepMSG_WARNING = 3,
    LumoZepMSG_ERROR = 4,
    LumoZepMSG_FATAL = 5   /* the process ends with status 1 after the write */
} LumoZepMsgType;

void LumoZepMsgLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The same line without the time text. */
void LumoZepQuickLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Makes `stream` the log's stream. A stream of the file that `MessageLog`
 * names becomes the log's own: the log follows that path (opens it again
 * when its file is removed, or renamed away with or without a new file made
 * in its place, and when it rotates the file) and then closes the stream; the
 * caller must not close it. Any other stream stays the caller's. */
void LumoZepMsgSetStream(FILE *stream);
FILE *LumoZepMsgGetStream(void);
void LumoZepMsgSetLevel(int level);
/* The text (without time and level word) of the last line logged at Error
 * level by the calling thread (by any thread when this one logged none), cut
 * to fit `buffer`; its full length, 0 when there was none. */
size_t LumoZepMsgLastError(char *buffer, size_t size);
int LumoZepMsgGetLevel(void);

/* True when a message of this level would be written: test it before building
 * expensive output. */
#define LumoZepMsgEnabled(level) ((level) == 0 || (level) >= LumoZepMsgGetLevel())

/* Runs fn(arg) on the log signal thread (the thread that monitor
 * initialisation starts for SIGHUP and SIGUSR2) and waits up to `seconds`
 * for it to start: for per-thread settings, such as capabilities, that a
 * program gives every thread it has. Returns fn's result; 0 when the thread
 * was never started; -1 when it did not take the call in time (fn then never
 * runs). */
int LumoZepMsgRunOnSignalThread(int (*fn)(void *), void *arg, int seconds);

#ifdef __cplusplus
}
#endif
#endif
