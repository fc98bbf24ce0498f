// Inside of libtibrv: the message body shared by the message and transport files.
#ifndef TIBRV_INTERNAL_H
#define TIBRV_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "tibrv.h"

struct tibrvMsgBody {
    std::vector<uint8_t> fields; // encoded fields, in the order added
    uint16_t count = 0;
    std::string subject;         // empty until set
};

namespace tibrv_internal {

// The whole payload (magic, field count, fields) into `out`, whose
// capacity is kept from one message to the next.
void encode_payload(const tibrvMsgBody &message, std::vector<uint8_t> &out);
// True when `subject` may be sent on (see the header's subject rules).
bool is_valid_send_subject(const char *subject);
// "tcp:PORT", "tcp:HOST:PORT", "tcp:[V6]:PORT" (null or "" = "tcp:9504") as
// a "nats://host:port" URL; false for anything else.
bool daemon_to_url(const char *daemon, std::string &url);

} // namespace tibrv_internal
#endif
