/* LumoPl_parser: one token per call, with white space, break characters,
 * quotes and an escape character. All state lives in the call. */
#include "LumoZepUtils.h"

#include <cctype>
#include <cstring>

namespace {

enum State { BEFORE_TOKEN = 0, IN_TOKEN = 1, IN_QUOTES = 2, AFTER_TOKEN = 3 };

/* strchr would also "find" the terminator, so '\0' is never a member. */
bool in_set(const char *set, char c)
{
    return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr;
}

class TokenWriter {
public:
    TokenWriter(char *area, int size, int case_flag)
        : area_(area), room_(size - 1), case_bits_(case_flag & 3) {}

    /* Characters beyond the area are dropped; the caller still moves past them. */
    void store(char c, bool quoted)
    {
        if (count_ >= room_)
            return;
        if (!quoted) {
            unsigned char u = static_cast<unsigned char>(c);
            if (case_bits_ == 1)
                c = static_cast<char>(std::toupper(u));
            else if (case_bits_ == 2)
                c = static_cast<char>(std::tolower(u));
        }
        area_[count_++] = c;
    }

    void finish() { area_[count_] = '\0'; }

private:
    char *area_;
    int room_;
    int case_bits_;
    int count_ = 0;
};

} // namespace

extern "C" int LumoPl_parser(int case_flag, char *token, int size, const char *line,
                             const char *white, const char *breaks, const char *quotes,
                             char escape, char *break_used, int *position, int *quoted)
{
    /* Nothing can be stored without room for the terminator. */
    if (token == nullptr || size <= 0 || line == nullptr || position == nullptr)
        return 1;
    int pos = *position;
    if (pos < 0 || static_cast<size_t>(pos) > std::strlen(line))
        return 1;

    char break_char = 0;
    int was_quoted = 0;
    if (break_used != nullptr)
        *break_used = 0;
    if (quoted != nullptr)
        *quoted = 0;
    if (line[pos] == '\0')
        return 1;

    TokenWriter out(token, size, case_flag);
    State state = BEFORE_TOKEN;
    char open_quote = 0;
    bool done = false;

    while (!done) {
        char c = line[pos];
        if (c == '\0')
            break; /* the position stays on the end: the next call returns 1 */

        if (in_set(breaks, c)) {
            if (state == IN_QUOTES) {
                out.store(c, true);
                ++pos;
            } else {
                break_char = c;
                ++pos;
                done = true;
            }
        } else if (in_set(quotes, c)) {
            if (state == BEFORE_TOKEN) {
                state = IN_QUOTES;
                open_quote = c;
                was_quoted = 1;
                ++pos;
            } else if (state == IN_QUOTES) {
                if (c == open_quote)
                    state = AFTER_TOKEN;
                else
                    out.store(c, true);
                ++pos;
            } else {
                /* Left in place so that the next call starts a quoted token. */
                break_char = c;
                done = true;
            }
        } else if (in_set(white, c)) {
            if (state == IN_QUOTES)
                out.store(c, true);
            else if (state == IN_TOKEN)
                state = AFTER_TOKEN;
            ++pos;
        } else if (c == escape && c != '\0') {
            if (line[pos + 1] == '\0') {
                out.store(c, state == IN_QUOTES);
                ++pos;
                done = true;
            } else if (state == BEFORE_TOKEN) {
                state = IN_TOKEN; /* examined again as part of the token */
            } else if (state == AFTER_TOKEN) {
                done = true;
            } else {
                /* The escape stays in the token; the next character loses its meaning. */
                bool in_quotes = state == IN_QUOTES;
                out.store(c, in_quotes);
                out.store(line[pos + 1], in_quotes);
                pos += 2;
            }
        } else {
            if (state == AFTER_TOKEN) {
                done = true;
            } else {
                if (state == BEFORE_TOKEN)
                    state = IN_TOKEN;
                out.store(c, state == IN_QUOTES);
                ++pos;
            }
        }
    }

    out.finish();
    *position = pos;
    if (break_used != nullptr)
        *break_used = break_char;
    if (quoted != nullptr)
        *quoted = was_quoted;
    return 0;
}
