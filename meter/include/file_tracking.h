/*
 * Tracked input files: follow a file that another program appends to, as a
 * tail does. Lines (or binary items) are read from where the last read
 * stopped; the position is kept in a position file so that a restart resumes
 * at the same place; a deleted, replaced (rolled) or truncated file is
 * noticed and read again from its start.
 *
 * Position file: the support library's var directory, "track", then the
 * input path with every "/" and "\" replaced by "_". It holds two decimal
 * numbers, "<inode> <position>", no newline. It is written to a temporary
 * file beside it and renamed over it, so a crash leaves the old or the new
 * position, never a broken one.
 *
 * Only whole data is handed on while following: a line without its newline
 * yet (a writer in the middle of a line) and a partly written binary item
 * are left in the file and read again once complete. A file read once to
 * its end (eofaction "terminate") hands on its last line without newline.
 *
 * Results of the reads: 0 data read, 1 no data yet (try again later),
 * 2 end of data with eofaction "terminate".
 *
 * One reader thread owns a tracked file; there is no lock.
 */
#ifndef VEXO_FILE_TRACKING_H
#define VEXO_FILE_TRACKING_H

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_TRACKING_NAME_SIZE 1024

typedef struct file_tracking {
    char filename[FILE_TRACKING_NAME_SIZE];      /* the input (at most 1023 characters) */
    char trackfilename[FILE_TRACKING_NAME_SIZE]; /* its position file */
    int text_file;     /* 1 opens with "r", otherwise "rb" */
    FILE *handle;      /* the open input, or null */
    long filepos;      /* kept 0; the position in use is bytes_read */
    struct stat stats; /* status of the input when it was opened */
    int startpos;      /* 1: without a saved position start at the end; 0: at the start */
    int postrack;      /* 0: positions kept in the position file; 1: none */
    int eofaction;     /* 0 "continue": end of data is "try again"; else "terminate" */
    off_t bytes_read;  /* position of the next unread byte */
} file_tracking;

/* Strategy 2 (follow from the end, with a position file); names filled,
 * nothing opened. Always 0. An input path of 1024 characters or more is cut
 * to 1023 (and logged as an error). */
int initialise_file_tracking(file_tracking *ft, const char *filename);

/* Strategy 1: read once from the start, no position file, terminate at the
 * end. Any other: follow from the end with a position file, continue at the
 * end. Both set text mode. */
void file_tracking_set_strategy(file_tracking *ft, int strategy);

/* Opens and positions the input: 0 done, 1 not opened (or the seek to the
 * end failed; the input then stays open). */
int file_tracking_open_file(file_tracking *ft);

/* One line of at most size - 1 characters, newline kept (as fgets).
 * 0 / 1 / 2 as above. A line longer than the buffer comes in pieces. */
int file_tracking_get_line(file_tracking *ft, char *buffer, int size);

/* Up to count items of item_size bytes; *itemsread (when not null) gets
 * the number read. 0 / 1 / 2 as above. */
int file_tracking_get_binary(file_tracking *ft, void *buffer, size_t item_size, size_t count,
                             size_t *itemsread);

/* Called at end of data: 0 the file is unchanged; 1 it was deleted, rolled
 * or truncated, and the tracking was reset (position file removed, input
 * closed; when following, the next open starts at the beginning). */
int file_tracking_check_file(file_tracking *ft);

/* Compares the stream position with bytes_read (a mismatch is a warning);
 * *offset (when not null) gets the stream position. 0, or 1/2 as get_line
 * when the input cannot be opened. */
int file_tracking_where_am_i(file_tracking *ft, off_t *offset);

/* 1 when more than threshold bytes are waiting after bytes_read, else 0. */
int file_tracking_appended_file(file_tracking *ft, off_t threshold);

/* Positions the input at the start of the first line (of at most 3071
 * characters) that contains text; nothing moves when none does. 0, or 1/2
 * as get_line when the input cannot be opened. */
int file_tracking_strstr(file_tracking *ft, const char *text);

/* Saves the position (when tracking) and closes the input. */
void file_tracking_close_file(file_tracking *ft);
void finalise_file_tracking(file_tracking *ft);

/* Reads the position file: 0 read, 1 missing or unreadable. */
int get_position_tracking(file_tracking *ft, off_t *inode, off_t *position);
/* Writes the position file: 0 written (or no open input), 1 failure. */
int set_position_tracking(file_tracking *ft);
/* The same with a position the caller names instead of the stream's: for a
 * reader that has read past lines it has not yet finished with (they are
 * read again from `position` after a restart). 0 written (or no open
 * input), 1 failure or a position outside 0..bytes_read. */
int set_position_tracking_at(file_tracking *ft, off_t position);
/* The position file name of filename into buffer (FILE_TRACKING_NAME_SIZE
 * bytes); cut to fit. */
void get_track_file_name(char *buffer, const char *filename);

/* A new stream on the input (text or binary by text_file), or null. */
FILE *file_tracking_get_new_file_handle(file_tracking *ft);
FILE *file_tracking_get_file_handle(file_tracking *ft);
int file_tracking_get_text_file(file_tracking *ft);
void file_tracking_set_text_file(file_tracking *ft, int value);
int file_tracking_get_eofaction(file_tracking *ft);
void file_tracking_set_eofaction(file_tracking *ft, int value);
void file_tracking_set_postrack(file_tracking *ft, int value);
void file_tracking_set_startpos(file_tracking *ft, int value);
/* Does nothing (settings come from the strategy). */
void file_tracking_set_from_props(file_tracking *ft);

#ifdef __cplusplus
}
#endif
#endif
