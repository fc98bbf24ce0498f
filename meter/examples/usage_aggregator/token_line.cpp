// Token lines: blank-separated name=value tokens with a data-time token.
#include "token_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Walks the line once, adding each name=value token to the caller's container and converting the
// time token on the way. Tokens are added as they are found, so an error return can follow a
// *data_time that was already set.
int token_line_parse(const char *line, const char *time_token, name_value_pair_container *tokens,
                     time_t *data_time, std::string *error)
{
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    bool have_time = false;
    size_t at = 0;
    int count = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == '\t') {
            ++at;
            continue;
        }
        size_t end = text.find_first_of(" \t", at);
        if (end == std::string::npos)
            end = text.size();
        std::string token = text.substr(at, end - at);
        at = end;
        // The first "=" splits the token: "a=b=c" gives name "a" and value "b=c", while "=5" is
        // refused.
        size_t equals = token.find('=');
        if (equals == std::string::npos || equals == 0) {
            *error = "token without a name=value form: " + token.substr(0, 64);
            return 1;
        }
        std::string name = token.substr(0, equals);
        std::string value = token.substr(equals + 1);
        if (name == time_token) {
            char *stop = nullptr;
            // strtoll reports overflow through errno but does not clear it, so an old error would
            // reject a good number.
            errno = 0;
            long long seconds = std::strtoll(value.c_str(), &stop, 10);
            // An empty value needs its own test, since strtoll then stops at the terminator just
            // as after a full number.
            if (value.empty() || value[0] == '-' || value[0] == '+' || errno != 0 || *stop != '\0') {
                *error = "time token is not a whole number of seconds: " + value.substr(0, 64);
                return 1;
            }
            *data_time = static_cast<time_t>(seconds);
            have_time = true;
        }
        // The time token is stored too, like the others.
        if (add_name_value(tokens, name.c_str(), value.c_str()) != 0) {
            *error = "no memory for a token";
            return 1;
        }
        ++count;
    }
    if (count == 0) {
        *error = "blank line";
        return 1;
    }
    if (!have_time) {
        *error = std::string("no ") + time_token + " token";
        return 1;
    }
    return 0;
}
