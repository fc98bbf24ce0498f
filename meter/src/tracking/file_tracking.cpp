// Tracked input files: positions, reads and change detection.
#include "file_tracking.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "var_file_name.h"

namespace {

// Buffer size for file_tracking_strstr. fgets takes at most 3071 characters at a time, so a longer
// line is searched in pieces.
const int kSearchLineSize = 3072;

// A null source gives an empty name. `dest` must have room for FILE_TRACKING_NAME_SIZE bytes.
void copy_text(char *dest, const char *src)
{
    std::snprintf(dest, FILE_TRACKING_NAME_SIZE, "%s", src ? src : "");
}

// End of data: "terminate" ends the reading, "continue" checks the file for
// a delete, roll or truncation and asks to try again later.
int end_of_data(file_tracking *ft, const char *what)
{
    // The results shared by the reading functions are 0 for success, 1 for "try again later" and 2
    // for "finished". A non-zero eofaction selects 2.
    if (ft->eofaction != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get line - read failed - eof terminate");
        return 2;
    }
    // This may close the handle and set it to null, so callers must do any rewinding before they
    // come here. Its result is not needed: the next read reopens the file through ensure_open.
    file_tracking_check_file(ft);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - %s - read failed - eof continue", what);
    return 1;
}

// Opens the input when it is not open; 0, or the get-line style result.
int ensure_open(file_tracking *ft, const char *terminate_msg, const char *continue_msg)
{
    if (ft->handle != nullptr)
        return 0;
    // Reading functions open the file on demand, so a file that does not exist yet gives 1 under
    // "continue" and is tried again on the next call.
    if (file_tracking_open_file(ft) == 0 && ft->handle != nullptr)
        return 0;
    if (ft->eofaction != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%s", terminate_msg);
        return 2;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s", continue_msg);
    return 1;
}

// Puts the stream back to where whole data ends, so a partly written line
// or item is read again once its writer has finished it.
void rewind_to_read_position(file_tracking *ft)
{
    // fseeko undoes only the end-of-file state; clearerr also drops a read error, which would
    // otherwise stay set on the stream.
    clearerr(ft->handle);
    if (fseeko(ft->handle, ft->bytes_read, SEEK_SET) != 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - could not seek back to %lld",
                      static_cast<long long>(ft->bytes_read));
}

// Written beside the position file and renamed over it: a crash leaves
// the old position or the new one, never an empty or half-written file.
int write_position(file_tracking *ft, off_t pos)
{
    // The inode comes from the fstat made at opening, so it names the file that was really read,
    // even if another file has since taken over its name.
    long long ino = static_cast<long long>(ft->stats.st_ino);
    long long p = static_cast<long long>(pos);
    // Two 64-bit numbers need at most 20 characters each, so with the blank and the terminator 42
    // bytes are enough.
    char text[64];
    int length = std::snprintf(text, sizeof(text), "%lld %lld", ino, p);
    if (replace_small_file(ft->trackfilename, text, static_cast<size_t>(length)) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - set tracking failed unable to create tracking file %s",
                      ft->trackfilename);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - set tracking written %lld %lld", ino, p);
    return 0;
}

} // namespace

extern "C" {

void get_track_file_name(char *buffer, const char *filename)
{
    // `buffer` must have room for FILE_TRACKING_NAME_SIZE bytes, as the size is assumed and not
    // passed in.
    var_file_name(buffer, FILE_TRACKING_NAME_SIZE, "track", filename);
}

int initialise_file_tracking(file_tracking *ft, const char *filename)
{
    // Clears the whole structure without closing anything, so it must not be called on a tracker
    // whose file is still open: the handle would be lost.
    std::memset(ft, 0, sizeof(*ft));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - initialising for file %s", filename);
    if (std::strlen(filename) >= FILE_TRACKING_NAME_SIZE)
        LumoZepMsgLog(LumoZepMSG_ERROR, "FILETRACKING - file name too long (%zu characters), cut to %d",
                      std::strlen(filename), FILE_TRACKING_NAME_SIZE - 1);
    // The default is to follow a growing file: start at the end, keep the position between runs
    // and wait at the end of data. The setters below can change this before the first read.
    file_tracking_set_strategy(ft, 2);
    copy_text(ft->filename, filename);
    // Derived from the stored name, after any cut, so the position file belongs to the file that
    // will actually be opened.
    get_track_file_name(ft->trackfilename, ft->filename);
    ft->handle = nullptr;
    ft->filepos = 0;
    ft->bytes_read = 0;
    return 0;
}

void file_tracking_set_strategy(file_tracking *ft, int strategy)
{
    // Every call goes back to text mode, so file_tracking_set_text_file has to come after this
    // function to have an effect.
    ft->text_file = 1;
    if (strategy == 1) {
        // Strategy 1 reads a file once from start to end: no saved position is used or written,
        // and the end of data gives 2. Note the sense of postrack: 0 means that positions are
        // kept, 1 that they are not.
        ft->startpos = 0;
        ft->postrack = 1;
        ft->eofaction = 1;
    } else {
        ft->startpos = 1;
        ft->postrack = 0;
        ft->eofaction = 0;
    }
}

FILE *file_tracking_get_new_file_handle(file_tracking *ft)
{
    // Each call opens a separate stream with its own position, and the caller has to close it.
    // `ft->handle` is not touched.
    return std::fopen(ft->filename, ft->text_file == 1 ? "r" : "rb");
}

int get_position_tracking(file_tracking *ft, off_t *inode, off_t *position)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get tracking");
    FILE *f = std::fopen(ft->trackfilename, "r");
    if (f == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get tracking - no file %s", ft->trackfilename);
        return 1;
    }
    long long ino = 0, pos = 0;
    int got = std::fscanf(f, "%lld %lld", &ino, &pos);
    std::fclose(f);
    // Both numbers must be present and the position must not be negative. Otherwise the outputs
    // stay untouched and the caller goes on as if no position had been saved.
    if (got != 2 || pos < 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get tracking - currupt file %s", ft->trackfilename);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get tracking got %lld %lld", ino, pos);
    *inode = static_cast<off_t>(ino);
    *position = static_cast<off_t>(pos);
    return 0;
}

int set_position_tracking(file_tracking *ft)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - set tracking %s", ft->trackfilename);
    // A file that is not open has no position to save; this counts as success and leaves an
    // existing position file as it is.
    if (ft->handle == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - set tracking nothing to track file not open");
        return 0;
    }
    off_t pos = ftello(ft->handle);
    if (pos < 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - set tracking failed unable to get filepos");
        return 1;
    }
    return write_position(ft, pos);
}

// Saves a position the caller chooses instead of the current one, for example the end of the last
// line it has finished with. With bytes_read at 500, position 420 is accepted and a restart reads
// again from 420, while 600 is refused.
int set_position_tracking_at(file_tracking *ft, off_t position)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - set tracking %s at %lld", ft->trackfilename,
                  static_cast<long long>(position));
    if (ft->handle == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - set tracking nothing to track file not open");
        return 0;
    }
    // Only a place the reader has been: anything else would make a restart
    // skip data or read past what exists.
    if (position < 0 || position > ft->bytes_read) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - set tracking refused position %lld beyond bytes read %lld",
                      static_cast<long long>(position), static_cast<long long>(ft->bytes_read));
        return 1;
    }
    return write_position(ft, position);
}

int file_tracking_open_file(file_tracking *ft)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - open file %s", ft->filename);
    ft->bytes_read = 0;
    off_t saved_inode = 0, saved_pos = 0;
    bool have_position = false;
    // The saved position is used only when postrack is 0. Having one does not settle the start: it
    // must still fit the file that gets opened below.
    if (ft->postrack == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - open position get");
        have_position = get_position_tracking(ft, &saved_inode, &saved_pos) == 0;
    }
    if (ft->handle != nullptr) {
        std::fclose(ft->handle);
        ft->handle = nullptr;
    }
    ft->handle = file_tracking_get_new_file_handle(ft);
    if (ft->handle == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - open file: %s doesn't exist", ft->filename);
        return 1;
    }
    // Taken from the open stream, not from the name, so the details belong to this very file even
    // if the name is moved meanwhile. file_tracking_check_file later compares against them.
    fstat(fileno(ft->handle), &ft->stats);

    if (have_position) {
        // The position counts only for the same inode. With 500 saved, a file of 500 bytes or more
        // resumes at 500; a file of 300 bytes, or one with another inode, falls through to the
        // start rule below.
        if (static_cast<off_t>(ft->stats.st_ino) == saved_inode) {
            // A saved position past the end means the file was truncated.
            if (saved_pos <= ft->stats.st_size && fseeko(ft->handle, saved_pos, SEEK_SET) == 0) {
                ft->bytes_read = saved_pos;
                return 0;
            }
            LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - open file truncated - reverting");
        } else {
            LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - open file rolled (moved) - reverting");
        }
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - open no start positions");
    // Reached without a usable saved position: startpos 1 skips what is already in the file, any
    // other value reads it from the beginning.
    if (ft->startpos == 1) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - open start at end");
        // Seeks to the size measured above and not to the current end, so the stream and
        // bytes_read agree even if the file has grown in between.
        if (fseeko(ft->handle, ft->stats.st_size, SEEK_SET) != 0) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - open seek end failed");
            return 1;
        }
        ft->bytes_read = ft->stats.st_size;
        return 0;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - open start at start");
    ft->bytes_read = 0;
    return 0;
}

// Returns 0 with a line in `buffer`, 1 when there is nothing complete yet, or 2 when reading is
// finished. bytes_read advances only for lines handed out, so it marks the place from which a
// restart should continue.
int file_tracking_get_line(file_tracking *ft, char *buffer, int size)
{
    off_t before = ft->bytes_read;
    int result = ensure_open(ft, "FILETRACKING - get line - failed to open file - eof terminate",
                             "FILETRACKING - get line - failed to open file - eof continue");
    if (result == 0) {
        // fgets needs room for at least one character and the terminator; a smaller size is
        // handled as end of data.
        if (size > 1 && std::fgets(buffer, size, ft->handle) != nullptr) {
            size_t len = std::strlen(buffer);
            // A line counts as whole if it ends in a newline or fills the buffer. With size 10,
            // nine characters without a newline are handed out as one piece and the next call
            // continues the line; otherwise a long line would never get through.
            bool whole = len > 0 && (buffer[len - 1] == '\n' || len == static_cast<size_t>(size - 1));
            // When the end of data ends the reading, no writer is waited for, so a last line
            // without a newline is delivered too.
            if (whole || ft->eofaction != 0) {
                LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get line - read succeeded");
                ft->bytes_read += static_cast<off_t>(len);
                result = 0;
            } else {
                // The writer is in the middle of this line: leave it for later.
                rewind_to_read_position(ft);
                // The unfinished text must not reach the caller, since the next successful call
                // reads it again from its start.
                buffer[0] = '\0';
                result = end_of_data(ft, "get line");
            }
        } else {
            if (size > 0)
                buffer[0] = '\0';
            result = end_of_data(ft, "get line");
        }
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get line - returning %d read %lld new bytes %lld total bytes",
                  result, static_cast<long long>(ft->bytes_read - before > 0 ? ft->bytes_read - before : 0),
                  static_cast<long long>(ft->bytes_read));
    return result;
}

int file_tracking_get_binary(file_tracking *ft, void *buffer, size_t item_size, size_t count, size_t *itemsread)
{
    off_t before = ft->bytes_read;
    if (itemsread != nullptr)
        *itemsread = 0;
    int result = ensure_open(ft, "FILETRACKING - get binary - failed to open file - eof terminate",
                             "FILETRACKING - get binary - failed to open file - eof continue");
    if (result == 0) {
        // An item size of 0 skips the read and ends up in the end-of-data branch.
        size_t items = item_size > 0 ? std::fread(buffer, item_size, count, ft->handle) : 0;
        // Saved at once, because the logging and stream calls that follow may change errno.
        int err = errno;
        if (items > 0) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get binary - read succeeded - read %zu out of %zu items",
                          items, count);
            // Only whole items count. If 40 bytes are there and items are 16 bytes long, two are
            // returned, bytes_read grows by 32, and the rewind below takes the stream back over
            // the other 8.
            ft->bytes_read += static_cast<off_t>(items * item_size);
            if (itemsread != nullptr)
                *itemsread = items;
            // A partly written item after the whole ones is read again later.
            rewind_to_read_position(ft);
            result = 0;
        } else {
            char text[128];
            // This is the GNU form of strerror_r: the message is the returned pointer, and `text`
            // may remain unused.
            const char *msg = strerror_r(err, text, sizeof(text));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get binary - read failed %s", msg);
            // Less than one item may have been consumed, so the stream goes back first. This has
            // to come before end_of_data, which may close the handle.
            if (ft->eofaction == 0)
                rewind_to_read_position(ft);
            result = end_of_data(ft, "get binary");
        }
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - get binary - returning %d read %lld new bytes %lld total bytes",
                  result, static_cast<long long>(ft->bytes_read - before > 0 ? ft->bytes_read - before : 0),
                  static_cast<long long>(ft->bytes_read));
    return result;
}

int file_tracking_check_file(file_tracking *ft)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - check stats");
    if (ft->handle != nullptr) {
        if (std::ferror(ft->handle))
            LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - ferror");
        if (std::feof(ft->handle))
            LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - feof");
        // Without this the stream may go on reporting end of file even after the file has grown.
        clearerr(ft->handle);
    }
    struct stat now;
    // Looks the file up by name, while ft->stats describes the open stream; a difference means
    // that the name now leads to another file.
    if (stat(ft->filename, &now) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - check stats file deleted");
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - check stats inodes old %lld new %lld",
                      static_cast<long long>(ft->stats.st_ino), static_cast<long long>(now.st_ino));
        // Inode numbers are unique only within one device, so both are compared.
        if (now.st_ino != ft->stats.st_ino || now.st_dev != ft->stats.st_dev) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - check stats file rolled");
        } else if (now.st_size < ft->bytes_read) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - check stats file truncated: %lld < %lld",
                          static_cast<long long>(now.st_size), static_cast<long long>(ft->bytes_read));
        } else {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - check stats EOF file: %lld >= %lld",
                          static_cast<long long>(now.st_size), static_cast<long long>(ft->bytes_read));
            // Same file and not shorter than what was read: the handle and position stay, and the
            // next read picks up new data.
            return 0;
        }
    }
    LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - check stats reseting file");
    // The old position must go before the file is opened again. After a truncation the inode is
    // the same, so once the file had grown past the old position, that position would be accepted
    // and the new data before it skipped.
    std::remove(ft->trackfilename);
    if (ft->handle != nullptr) {
        // Closed directly and not through file_tracking_close_file, which would write the position
        // file just removed.
        std::fclose(ft->handle);
        ft->handle = nullptr;
    }
    // The replacement file is to be read from its first byte; with startpos still 1, whatever was
    // written before the reopening would be skipped. The setting stays at 0 for later openings
    // too.
    if (ft->eofaction == 0)
        ft->startpos = 0;
    return 1;
}

int file_tracking_where_am_i(file_tracking *ft, off_t *offset)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - where am i");
    // Asking for the position opens the file if needed, which also sets bytes_read.
    int result = ensure_open(ft, "FILETRACKING - where am i - read failed - eof terminate",
                             "FILETRACKING - where am i - open failed - eof continue");
    if (result != 0)
        return result;
    off_t pos = ftello(ft->handle);
    if (offset != nullptr)
        *offset = pos;
    // The two differ if the stream was moved without updating bytes_read. That is only logged: the
    // result is 0 and *offset holds the stream's own position.
    if (pos == ft->bytes_read)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - where am i - ftell %lld bytes read %lld",
                      static_cast<long long>(pos), static_cast<long long>(ft->bytes_read));
    else
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - where am i - mistmatch ftell %lld bytes read %lld",
                      static_cast<long long>(pos), static_cast<long long>(ft->bytes_read));
    return 0;
}

int file_tracking_appended_file(file_tracking *ft, off_t threshold)
{
    struct stat now;
    if (stat(ft->filename, &now) != 0)
        return 0;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - appended - checkstats = %lld, bytes_read = %lld",
                  static_cast<long long>(now.st_size), static_cast<long long>(ft->bytes_read));
    // Called for its side effect: it opens a file that is not open yet, so that bytes_read below
    // is the real start position and not a leftover value.
    file_tracking_where_am_i(ft, nullptr);
    // More than `threshold` unread bytes are needed. With bytes_read 500 and threshold 100, a size
    // of 600 gives no and 601 gives yes.
    if (ft->bytes_read + threshold < now.st_size) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - appended - yes");
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - appended - no");
    return 0;
}

// Moves the reading position to the first line that contains the text, so the next
// file_tracking_get_line returns that line. A result of 0 does not tell whether the text was
// found; if it was not, the position is unchanged.
int file_tracking_strstr(file_tracking *ft, const char *text)
{
    int result = ensure_open(ft, "FILETRACKING - strstr - failed to open file - eof terminate",
                             "FILETRACKING - strstr - failed to open file - eof continue");
    if (result != 0)
        return result;
    // The search runs from the start of the file on a stream of its own, so a match may lie before
    // the current position and a failed search disturbs nothing.
    FILE *search = file_tracking_get_new_file_handle(ft);
    if (search == nullptr)
        return 0;
    char line[kSearchLineSize];
    off_t offset = 0;
    bool found = false;
    while (std::fgets(line, sizeof(line), search) != nullptr) {
        if (std::strstr(line, text) != nullptr) {
            found = true;
            break;
        }
        // Added only for lines without a match, so at the break `offset` is where the matching
        // line begins.
        offset += static_cast<off_t>(std::strlen(line));
    }
    std::fclose(search);
    if (!found) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - strstr - line does not contain string %s", text);
        return 0;
    }
    if (fseeko(ft->handle, offset, SEEK_SET) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "FILETRACKING - strstr - could not seek to offset");
        return 0;
    }
    // Must follow the seek, because rewinding and the truncation check both rely on bytes_read
    // matching the stream.
    ft->bytes_read = offset;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - strstr - line contains string %s", text);
    return 0;
}

void file_tracking_close_file(file_tracking *ft)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - closing file %s", ft->filename);
    if (ft->handle == nullptr)
        return;
    // The position is taken from the open stream, so it has to be saved before fclose.
    if (ft->postrack == 0)
        set_position_tracking(ft);
    std::fclose(ft->handle);
    ft->handle = nullptr;
}

void finalise_file_tracking(file_tracking *ft)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "FILETRACKING - finalising for file %s", ft->filename);
    // Closing an already closed file does nothing, so this may be called more than once.
    file_tracking_close_file(ft);
}

// The stream still belongs to the tracker and is null while the file is closed. Reading from it
// directly moves it without advancing bytes_read.
FILE *file_tracking_get_file_handle(file_tracking *ft) { return ft->handle; }
int file_tracking_get_text_file(file_tracking *ft) { return ft->text_file; }
// Takes effect at the next opening; a stream already open keeps its mode.
void file_tracking_set_text_file(file_tracking *ft, int value) { ft->text_file = value; }
int file_tracking_get_eofaction(file_tracking *ft) { return ft->eofaction; }
void file_tracking_set_eofaction(file_tracking *ft, int value) { ft->eofaction = value; }
void file_tracking_set_postrack(file_tracking *ft, int value) { ft->postrack = value; }
void file_tracking_set_startpos(file_tracking *ft, int value) { ft->startpos = value; }
void file_tracking_set_from_props(file_tracking *) {}

} // extern "C"
