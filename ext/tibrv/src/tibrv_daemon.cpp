// The daemon setting as the URL of the NATS server it names.
#include <cctype>
#include <cstring>

#include "tibrv_internal.h"

namespace {

// Turns the daemon setting into a NATS URL. daemon_to_url splits the text into host and port, and
// the helpers check each part by characters and length alone, without resolving any name. The URL
// is written only after both parts pass, so a refused setting leaves the caller's string
// unchanged.
bool parse_port(const std::string &text, std::string &port)
{
    // Five digits at most keep the value within 99999, so the sum below cannot overflow before the
    // range check.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    // Rebuilt from the number, which drops leading zeros: "00080" becomes "80".
    port = std::to_string(value);
    return true;
}

bool is_host_name(const std::string &host)
{
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

bool is_ipv6_text(const std::string &host)
{
    if (host.empty() || host.size() > 45)
        return false;
    for (char c : host)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
            return false;
    return true;
}

} // namespace

namespace tibrv_internal {

bool daemon_to_url(const char *daemon, std::string &url)
{
    std::string text = daemon != nullptr && daemon[0] != '\0' ? daemon : "tcp:9504";
    if (text.compare(0, 4, "tcp:") != 0)
        return false;
    std::string rest = text.substr(4);
    std::string host = "127.0.0.1";
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        // For "[::1]:9504" close is 4, so inner is "::1" and the port text starts at index 6.
        std::string inner = rest.substr(1, close - 1);
        if (!is_ipv6_text(inner))
            return false;
        host = "[" + inner + "]";
        rest = rest.substr(close + 2);
    } else if (size_t colon = rest.find(':'); colon != std::string::npos) {
        // Splits at the first colon, so IPv6 text without brackets, such as "::1:9504", yields an
        // empty host and is refused.
        host = rest.substr(0, colon);
        if (!is_host_name(host))
            return false;
        rest = rest.substr(colon + 1);
    }
    if (!parse_port(rest, port))
        return false;
    url = "nats://" + host + ":" + port;
    return true;
}

} // namespace tibrv_internal
