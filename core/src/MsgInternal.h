/*
 * Private to the message log files (Msg, MsgRotate, MsgSignals).
 *
 * Every function here runs with the log lock held by the calling thread.
 */
#ifndef LUMOZEP_MSG_INTERNAL_H
#define LUMOZEP_MSG_INTERNAL_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

/* The log's clock (time() unless a test set another). */
time_t _LumoZepMsgNow();

/* Opens (creating 0640, never through a symbolic link, close-on-exec) the log
 * file at `path` for appending; null when that fails. */
FILE *_LumoZepMsgOpenLogFile(const char *path);

/* At most once a second (else null at once): when `MessageLog` names a file
 * that no longer exists, opens a new one at that path and returns it; else
 * (or when the open fails) null. The current stream is never closed here. */
FILE *_LumoZepMsgRecreateIfDeleted();

/* Notes `bytes` written to `stream`, for the size rotation. */
void _LumoZepMsgCountWritten(FILE *stream, size_t bytes);

/* The current stream changed: its size is read from its file next time. */
void _LumoZepMsgForgetStream();

/* Size or daily rotation of the file behind `current`, when due. Returns the
 * stream of the new file after a rotation, else null; on a failed rotation the
 * current stream stays in use (the failure is reported once on standard
 * error until a rotation succeeds again). `current` is never closed here. */
FILE *_LumoZepMsgRotateIfDue(FILE *current);

#endif
