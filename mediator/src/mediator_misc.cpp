// Sleep, assertion, ROT13 and the tokenizer entry of the support library.
#include "mediator_misc.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/select.h>

#include "LumoZepUtils.h"

extern "C" {

// Independent helpers with no shared state: a sleep that outlasts signals, an assertion handler
// that aborts, a ROT13 text routine behind both crypt entries, and a pass-through to
// LumoPl_parser. Negative sleep parts count as zero.
void thread_util_sleep(long seconds, long microseconds)
{
    using namespace std::chrono;
    auto wait = std::chrono::seconds(seconds < 0 ? 0 : seconds) +
                std::chrono::microseconds(microseconds < 0 ? 0 : microseconds);
    // A fixed end on the monotonic clock means that interruptions do not lengthen the wait and
    // changes to the system time do not affect it.
    const auto end = steady_clock::now() + wait;
    for (;;) {
        auto left = duration_cast<std::chrono::microseconds>(end - steady_clock::now());
        if (left.count() <= 0)
            return;
        timeval tv{};
        // Splits the rest into whole seconds and a remainder: 2500000 becomes 2 and 500000.
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0)
            return;
        // Interrupted by a signal: wait for what is left.
    }
}

void _debug_assert(const char *expression, const char *file, unsigned line)
{
    // Flushes all output streams first, since abort need not write out buffered data.
    std::fflush(nullptr);
    std::fprintf(stderr, "\nAssertion failed: %s, %s, line %u\n", expression, file, line);
    std::abort();
}

void rot13_rotate(const char *in, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    size_t i = 0;
    // i + 1 < size reserves the terminator's byte, so longer text is cut. A null input gives an
    // empty text.
    for (; in != nullptr && in[i] != '\0' && i + 1 < size; ++i) {
        char c = in[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>('A' + (c - 'A' + 13) % 26);
        out[i] = c;
    }
    out[i] = '\0';
}

char *mediator_crypt_en(const char *in, char *out, size_t size)
{
    rot13_rotate(in, out, size);
    return out;
}

// Decoding is the same rotation, because two shifts by 13 add up to 26 letters.
char *mediator_crypt_de(const char *in, char *out, size_t size)
{
    rot13_rotate(in, out, size);
    return out;
}

int Pl_parser_threadsafe(int case_flag, char *token, int size, const char *line, const char *white,
                         const char *breaks, const char *quotes, char escape, char *break_used,
                         int *position, int *quoted)
{
    return LumoPl_parser(case_flag, token, size, line, white, breaks, quotes, escape, break_used, position,
                         quoted);
}

} // extern "C"
