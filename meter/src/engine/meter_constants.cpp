// Meter constants, set once at module start.
#include "meter_constants.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "ip_functions.h"
#include "mediator_constants.h"

namespace {

// These buffers live as long as the program, so the table below can hold plain pointers to them
// and sees new contents without being rebuilt. Pointers returned by get_meter_constant refer to
// the same memory, and a second initialisation changes the text behind them.
char meter_name[METER_CONSTANT_SIZE];
char meter_host_name[METER_CONSTANT_SIZE];
char meter_binary[METER_CONSTANT_SIZE];
char meter_host_ip[METER_CONSTANT_SIZE];
char meter_host_ipnumber[METER_CONSTANT_SIZE];
char meter_location_value[METER_CONSTANT_SIZE];
char meter_no_constant[METER_CONSTANT_SIZE];

struct Constant {
    const char *name;
    const char *value;
};

const Constant kConstants[] = {
    {"MeterName", meter_name},
    {"MeterHostName", meter_host_name},
    {"MeterBinary", meter_binary},
    {"MeterHostIP", meter_host_ip},
    {"MeterHostIPNumber", meter_host_ipnumber},
    {"MeterLocationValue", meter_location_value},
};

// Null is stored as an empty string, and longer text is cut to METER_CONSTANT_SIZE - 1 characters.
void set(char *dest, const char *text)
{
    std::snprintf(dest, METER_CONSTANT_SIZE, "%s", text == nullptr ? "" : text);
}

// The first IPv4 address of a host name in dotted form; false when there is none.
bool first_ipv4(const char *host, char *out, size_t size)
{
    addrinfo hints{};
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid. The socket type
    // keeps an address from being listed once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    const auto *sin = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    bool ok = inet_ntop(AF_INET, &sin->sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
    // The address is read through a pointer into this list, so it can be freed only after
    // inet_ntop has written the text to out.
    freeaddrinfo(found);
    return ok;
}

} // namespace

extern "C" {

void initialise_meter_constants(const char *this_meter_name, const char *this_meter_binary,
                                const char *this_meter_location_value)
{
    // The order below matters: the address lookup needs the host name, and the numeric address is
    // computed from the text address.
    initialise_mediator_constants();
    set(meter_no_constant, METER_NO_CONSTANT);
    set(meter_name, this_meter_name);
    set(meter_binary, this_meter_binary);
    set(meter_location_value, this_meter_location_value);

    // The zero fill and the spare last byte keep the name terminated, because gethostname may
    // leave a truncated name without an end.
    char host[METER_CONSTANT_SIZE] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        set(meter_host_name, "localhost");
    else
        set(meter_host_name, host);

    // A non-empty METERIP wins and is stored as given, without a check that it is an address. Next
    // comes the first IPv4 address of the host name, then the loopback address.
    const char *env = std::getenv("METERIP");
    char ip[INET_ADDRSTRLEN];
    if (env != nullptr && *env != '\0')
        set(meter_host_ip, env);
    else if (first_ipv4(meter_host_name, ip, sizeof ip))
        set(meter_host_ip, ip);
    else
        set(meter_host_ip, "127.0.0.1");
    std::snprintf(meter_host_ipnumber, METER_CONSTANT_SIZE, "%u",
                  ip_functions_quick_convert_string_to_integer(meter_host_ip));
}

// Lets a caller test a name without the error line that get_meter_constant logs for an unknown
// one. Both ignore case.
int meter_constant_known(const char *name)
{
    for (const Constant &c : kConstants)
        if (name != nullptr && strcasecmp(name, c.name) == 0)
            return 1;
    return 0;
}

// An unknown name gives METER_NO_CONSTANT, not null. A known name gives an empty string until
// initialise_meter_constants has run.
const char *get_meter_constant(const char *name)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "CONSTANT - looking up %s", name ? name : "(null)");
    for (const Constant &c : kConstants) {
        if (name != nullptr && strcasecmp(name, c.name) == 0) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "CONSTANT - looking got %s", c.value);
            return c.value;
        }
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "CONSTANT - no constant for %s", name ? name : "(null)");
    return METER_NO_CONSTANT;
}

} // extern "C"
