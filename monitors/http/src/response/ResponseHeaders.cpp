// Splitting the status line and header lines of a response.
#include "ResponseInternal.h"

#include <cstdint>
#include <cstring>

namespace lumo::http {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool SplitHeader(std::string_view line, std::string_view &name, std::string_view &value)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    name = Trim(line.substr(0, colon));
    value = Trim(line.substr(colon + 1));
    return true;
}

} // namespace lumo::http

extern "C" int parseStatusLine(const char *line, HttpStatusLine *out)
{
    if (line == nullptr || out == nullptr || strncmp(line, "HTTP/", 5) != 0)
        return 0;
    memset(out, 0, sizeof *out);
    std::string_view rest(line + 5);

    size_t versionEnd = 0;
    while (versionEnd < rest.size() && rest[versionEnd] != ' ' && rest[versionEnd] != '\t')
        ++versionEnd;
    if (versionEnd == 0 || versionEnd >= sizeof out->version)
        return 0;
    const std::string_view version = rest.substr(0, versionEnd);
    rest.remove_prefix(versionEnd);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);

    if (rest.size() < 3)
        return 0;
    for (size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return 0;
    }
    if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\t')
        return 0;
    const std::string_view code = rest.substr(0, 3);
    rest.remove_prefix(3);

    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
        rest.remove_suffix(1);
    const std::string_view reason = rest.substr(0, sizeof out->reason - 1);

    memcpy(out->version, version.data(), version.size());
    memcpy(out->code, code.data(), code.size());
    memcpy(out->reason, reason.data(), reason.size());
    return 1;
}

extern "C" int parseContentLength(const char *value, int64_t *length)
{
    if (value == nullptr || length == nullptr)
        return -1;
    std::string_view text(value);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.empty())
        return -1;
    // Any number of digits: a length beyond what a body can have is taken
    // as the largest one, so the body that follows is short of it and the
    // page fails as cut short, rather than the header being dropped and
    // the body read to the close as if complete.
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        const int digit = c - '0';
        n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
    }
    *length = n;
    return 0;
}
