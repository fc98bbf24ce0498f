/*
 * The process-wide message log: level filter, line writer, stream ownership.
 *
 * One mutex serialises every writer; a line is written and flushed as a whole
 * under it, together with the deleted-file check and the rotation, so lines of
 * different threads never mix. Work done inside the writer (property reads,
 * change callbacks, the clock) may itself log: such a nested call on the same
 * thread writes its line straight to the current stream instead of waiting
 * for the lock that thread already holds.
 */
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "LumoZepInternal.h"
#include "MsgInternal.h"

namespace {

std::atomic<FILE *> g_stream{nullptr};
std::atomic<int> g_level{LumoZepMSG_WARNING};
std::atomic<time_t (*)(void)> g_clock{nullptr};

std::mutex g_lock;
// The stream of the log's own file: one the log opened itself (rotation,
// reopening), or one a caller handed over that is the file `MessageLog`
// names. The log follows that path and closes this stream when it moves on
// to another file; a caller's stream of any other file stays the caller's.
// Guarded by g_lock.
FILE *g_owned = nullptr;

// Depth of writer calls on this thread; above 0 the thread holds g_lock.
thread_local int t_depth = 0;

struct DepthGuard {
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
};

const char *const kLevelWords[] = {"System", "Debug", "Information", "Warning",
                                   "Error", "Fatal Error", "???"};

constexpr int kTimeWidth = 24;

bool IsStandardStream(FILE *s) { return s == stdout || s == stderr; }

// Makes `next` the current stream. The log's own stream (g_owned) is closed
// once it is replaced; any other stream a caller gave stays open.
void ReplaceStream(FILE *next, bool owned)
{
    _LumoZepMsgForgetStream();
    FILE *previous = g_stream.load();
    g_stream.store(next);
    if (previous != nullptr && previous != next && previous == g_owned)
        fclose(previous);
    if (owned)
        g_owned = next;
    else if (g_owned != next)
        g_owned = nullptr;
}

// The formatted message with its line end, on the stack for ordinary lines.
class FormattedText {
public:
    FormattedText(const char *format, va_list args)
    {
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(small_, sizeof small_ - 1, format, copy);
        va_end(copy);
        if (n < 0) {
            small_[0] = '\n';
            text_ = small_;
            length_ = 1;
            return;
        }
        if (static_cast<size_t>(n) < sizeof small_ - 1) {
            small_[n] = '\n';
            text_ = small_;
        } else {
            large_.resize(static_cast<size_t>(n) + 2);
            vsnprintf(large_.data(), large_.size(), format, args);
            large_[static_cast<size_t>(n)] = '\n';
            text_ = large_.data();
        }
        length_ = static_cast<size_t>(n) + 1;
    }
    const char *data() const { return text_; }
    size_t size() const { return length_; }

private:
    char small_[1024];
    std::string large_;
    const char *text_ = nullptr;
    size_t length_ = 0;
};

// The time text of `now`, formatted once per second. Under the log lock.
const char *TimeText(time_t now)
{
    static time_t s_formatted = static_cast<time_t>(-1);
    static char s_text[32] = "";
    static bool s_valid = false;
    if (!s_valid || now != s_formatted) {
        s_valid = ctime_r(&now, s_text) != nullptr;
        if (!s_valid)
            s_text[0] = '\0';
        s_formatted = now;
    }
    return s_text;
}

void WriteLine(FILE *stream, int level, int width, const FormattedText &text)
{
    // "%.*s %s: " of the time text (cut to `width`) and the level word,
    // put together by hand: this runs for every line.
    char header[64];
    size_t length = 0;
    if (width > 0) {
        const char *time_text = TimeText(_LumoZepMsgNow());
        length = strnlen(time_text, static_cast<size_t>(width));
        memcpy(header, time_text, length);
    }
    const char *word = _LumoZepMsgGetLevelString(level);
    const size_t word_length = strlen(word);
    header[length++] = ' ';
    memcpy(header + length, word, word_length);
    length += word_length;
    header[length++] = ':';
    header[length++] = ' ';
    flockfile(stream);
    size_t written = fwrite_unlocked(header, 1, length, stream);
    written += fwrite_unlocked(text.data(), 1, text.size(), stream);
    fflush_unlocked(stream);
    funlockfile(stream);
    _LumoZepMsgCountWritten(stream, written);
}

// The text of the last Error line: a program that stops repeats it on
// standard error, which a service manager keeps, while the line itself may
// have gone to the log file only.
// Kept per thread too: the thread whose step failed repeats its own line,
// not one another thread (a link retrying its connection) logged meanwhile.
// The thread's copy is a plain buffer: an exit handler may log after the
// thread's objects with destructors are gone. The process's copy is never
// destroyed: a thread may still log while exit() runs the destructors of
// static objects (a monitor stops waiting for a test thread after a bound).
struct LastError {
    std::mutex lock;
    std::string text;
};
LastError &ProcessLastError()
{
    static LastError &last = *new LastError;
    return last;
}
constexpr size_t kThreadErrorSize = 2048;
thread_local char t_lastError[kThreadErrorSize];
thread_local size_t t_lastErrorLength = 0; // the full length; 0: none yet

void KeepLastError(const FormattedText &text)
{
    const size_t length = text.size() - 1; // without the line end
    const size_t kept = length < kThreadErrorSize - 1 ? length : kThreadErrorSize - 1;
    memcpy(t_lastError, text.data(), kept);
    t_lastError[kept] = '\0';
    t_lastErrorLength = length;
    LastError &last = ProcessLastError();
    std::lock_guard<std::mutex> lock(last.lock);
    last.text.assign(text.data(), length);
}

[[noreturn]] void EndProcessAfterFatal()
{
    // Destructors and atexit handlers must not run under other live threads.
    fflush(stdout);
    _exit(1);
}

void LogV(int level, int width, const char *format, va_list args)
{
    const bool fatal = level == LumoZepMSG_FATAL;
    if (level != LumoZepMSG_SYSTEM && !fatal &&
        level < g_level.load(std::memory_order_relaxed))
        return;

    FormattedText text(format, args);
    if (level == LumoZepMSG_ERROR)
        KeepLastError(text);

    if (t_depth > 0) {
        // Nested call from inside the writer: the lock is ours already.
        FILE *s = g_stream.load();
        WriteLine(s != nullptr ? s : stderr, level, width, text);
        if (fatal)
            EndProcessAfterFatal();
        return;
    }

    std::lock_guard<std::mutex> lock(g_lock);
    DepthGuard depth;

    FILE *s = g_stream.load();
    if (s == nullptr) {
        s = stderr;
        g_stream.store(s);
    }
    if (!IsStandardStream(s)) {
        if (FILE *fresh = _LumoZepMsgReopenIfMoved(s, s == g_owned)) {
            ReplaceStream(fresh, true);
            s = fresh;
        }
    }

    WriteLine(s, level, width, text);

    if (level != LumoZepMSG_SYSTEM && !IsStandardStream(s)) {
        if (FILE *rotated = _LumoZepMsgRotateIfDue(s))
            ReplaceStream(rotated, true);
    }
    if (fatal)
        EndProcessAfterFatal();
}

} // namespace

time_t _LumoZepMsgNow()
{
    time_t (*clock)(void) = g_clock.load();
    return clock != nullptr ? clock() : time(nullptr);
}

extern "C" void _LumoZepMsgSetClock(time_t (*clock)(void)) { g_clock.store(clock); }

extern "C" void _LumoZepMsgInit(void)
{
    // The lock is a constant-initialised std::mutex: nothing to create.
}

extern "C" const char *_LumoZepMsgGetLevelString(int level)
{
    if (level < 0 || level > 6)
        level = 6;
    return kLevelWords[level];
}

extern "C" void LumoZepMsgLog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(level, kTimeWidth, format, args);
    va_end(args);
}

extern "C" void LumoZepQuickLog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(level, 0, format, args);
    va_end(args);
}

extern "C" void LumoZepMsgSetStream(FILE *stream)
{
    if (t_depth > 0) {
        ReplaceStream(stream, !IsStandardStream(stream) && _LumoZepMsgIsLogFile(stream));
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    DepthGuard depth; // reading MessageLog may log
    ReplaceStream(stream, !IsStandardStream(stream) && _LumoZepMsgIsLogFile(stream));
}

extern "C" FILE *LumoZepMsgGetStream(void) { return g_stream.load(); }

extern "C" void LumoZepMsgSetLevel(int level)
{
    if (t_depth > 0) {
        g_level.store(level);
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_level.store(level);
}

extern "C" int LumoZepMsgGetLevel(void) { return g_level.load(std::memory_order_relaxed); }

extern "C" size_t LumoZepMsgLastError(char *buffer, size_t size)
{
    LastError &process = ProcessLastError();
    std::lock_guard<std::mutex> lock(process.lock);
    const bool own = t_lastErrorLength > 0;
    const char *last = own ? t_lastError : process.text.data();
    const size_t held = own ? strlen(t_lastError) : process.text.size();
    const size_t full = own ? t_lastErrorLength : process.text.size();
    if (buffer == nullptr || size == 0)
        return full;
    const size_t length = held < size - 1 ? held : size - 1;
    memcpy(buffer, last, length);
    buffer[length] = '\0';
    return full;
}
