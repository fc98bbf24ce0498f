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

/* True when `stream` is the file that `MessageLog` names now (same device
 * and inode): the log then follows that path and closes the stream when it
 * moves on to another file. */
bool _LumoZepMsgIsLogFile(FILE *stream);

/* Before a line, at most every 10 ms: when `MessageLog` names a file that no longer exists,
 * or, when `follows` (`current` is the log's own file of that path), names
 * another file than `current` (renamed away and a new one made in its place,
 * as logrotate's `create` does), opens the path anew (made when absent) and
 * returns it; else (or when the open fails) null. `current` is never closed
 * here. */
FILE *_LumoZepMsgReopenIfMoved(FILE *current, bool follows);

/* Notes `bytes` written to `stream`, for the size rotation. */
void _LumoZepMsgCountWritten(FILE *stream, size_t bytes);

/* The current stream changed: its size and identity are read from its file
 * next time. */
void _LumoZepMsgForgetStream();

/* Size or daily rotation of the file behind `current`, when due. Returns the
 * stream of the new file after a rotation, else null; on a failed rotation the
 * current stream stays in use (the failure is reported once on standard
 * error until a rotation succeeds again). `current` is never closed here. */
FILE *_LumoZepMsgRotateIfDue(FILE *current);

#endif
