// Messages: fields encoded as they are added, the send subject, the payload.
#include <cfloat>
#include <cstring>
#include <limits>
#include <new>

#include "tibrv_internal.h"

// Builds messages directly in their wire form. Each Add call appends one encoded field to the
// body's single byte buffer and raises its count; encode_payload later puts the magic and the
// count in front of those bytes. begin_field makes the checks and reserves room for the whole
// field before anything is written, so a refused field leaves no partial bytes behind. The value
// must therefore be appended right after it succeeds, with exactly the size announced.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559,
              "float32 fields are IEEE 754 binary32");

namespace {

enum : uint8_t { FIELD_STRING = 1, FIELD_I32 = 2, FIELD_F32 = 3 };
constexpr size_t kMaxSubject = 255;
constexpr char kMagic[4] = {'T', 'R', 'V', '1'};

void put_u16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    // Shifting from the top byte down gives big-endian order on any host: 0x01020304 is stored as
    // 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// Appends the field's name, id and type; the caller appends the value.
// The message is left untouched when a limit is exceeded.
tibrv_status begin_field(tibrvMsgBody *message, const char *name, uint16_t id, uint8_t type,
                         size_t value_size)
{
    if (message == nullptr)
        return TIBRV_INVALID_MSG;
    size_t name_len = name != nullptr ? std::strlen(name) : 0;
    // Both limits come from 16-bit wire fields; one more field after 65535 would wrap the count to
    // 0.
    if (name_len > 0xFFFF || message->count == 0xFFFF)
        return TIBRV_INVALID_ARG;
    try {
        // Name length 2, the name, id 2 and type 1, then the value: an int32 named "id" takes 2 +
        // 2 + 3 + 4 = 11 bytes.
        message->fields.reserve(message->fields.size() + 2 + name_len + 3 + value_size);
    } catch (const std::bad_alloc &) {
        return TIBRV_NO_MEMORY;
    }
    put_u16(message->fields, static_cast<uint16_t>(name_len));
    // A null name has length 0 here, so the range is empty and nothing is read.
    message->fields.insert(message->fields.end(), name, name + name_len);
    put_u16(message->fields, id);
    message->fields.push_back(type);
    ++message->count;
    return TIBRV_OK;
}

} // namespace

namespace tibrv_internal {

void encode_payload(const tibrvMsgBody &message, std::vector<uint8_t> &out)
{
    // The header is 4 bytes of magic and 2 of count; resizing to a smaller payload keeps the
    // buffer's capacity.
    out.resize(6 + message.fields.size());
    std::memcpy(out.data(), kMagic, 4);
    out[4] = static_cast<uint8_t>(message.count >> 8);
    out[5] = static_cast<uint8_t>(message.count);
    if (!message.fields.empty())
        std::memcpy(out.data() + 6, message.fields.data(), message.fields.size());
}

bool is_valid_send_subject(const char *subject)
{
    if (subject == nullptr)
        return false;
    size_t len = std::strlen(subject);
    if (len == 0 || len > kMaxSubject)
        return false;
    // Starting as true refuses a leading dot, and ending as true refuses a trailing one. In "a..b"
    // the second dot finds the element still empty and fails.
    bool element_empty = true;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(subject[i]);
        if (c == '.') {
            if (element_empty)
                return false;
            element_empty = true;
            continue;
        }
        // The unsigned comparison lets UTF-8 bytes above 0x7F pass; as negative chars they would
        // count as control characters.
        if (c <= 0x20 || c == 0x7F || c == '*' || c == '>')
            return false;
        element_empty = false;
    }
    return !element_empty;
}

} // namespace tibrv_internal

extern "C" {

tibrv_status tibrvMsg_Create(tibrvMsg *message)
{
    if (message == nullptr)
        return TIBRV_INVALID_ARG;
    *message = new (std::nothrow) tibrvMsgBody;
    return *message != nullptr ? TIBRV_OK : TIBRV_NO_MEMORY;
}

tibrv_status tibrvMsg_Reset(tibrvMsg message)
{
    if (message == nullptr)
        return TIBRV_INVALID_MSG;
    message->fields.clear(); // keeps the capacity for the next record
    message->count = 0;
    message->subject.clear();
    return TIBRV_OK;
}

tibrv_status tibrvMsg_Destroy(tibrvMsg message)
{
    if (message == nullptr)
        return TIBRV_INVALID_MSG;
    delete message;
    return TIBRV_OK;
}

tibrv_status tibrvMsg_AddStringEx(tibrvMsg message, const char *fieldName, const char *value,
                                  tibrv_u16 fieldId)
{
    size_t len = value != nullptr ? std::strlen(value) : 0;
    // Checked before begin_field, because the length is stored in 32 bits and the field header
    // must not be written for a refused text.
    if (len > 0xFFFFFFFFu)
        return TIBRV_INVALID_ARG;
    tibrv_status status = begin_field(message, fieldName, fieldId, FIELD_STRING, 4 + len);
    if (status != TIBRV_OK)
        return status;
    put_u32(message->fields, static_cast<uint32_t>(len));
    message->fields.insert(message->fields.end(), value, value + len);
    return TIBRV_OK;
}

tibrv_status tibrvMsg_AddI32Ex(tibrvMsg message, const char *fieldName, tibrv_i32 value,
                               tibrv_u16 fieldId)
{
    tibrv_status status = begin_field(message, fieldName, fieldId, FIELD_I32, 4);
    // The conversion to unsigned is modulo 2^32, giving two's complement: -1 is stored as FF FF FF
    // FF.
    if (status == TIBRV_OK)
        put_u32(message->fields, static_cast<uint32_t>(value));
    return status;
}

tibrv_status tibrvMsg_AddF32Ex(tibrvMsg message, const char *fieldName, tibrv_f32 value,
                               tibrv_u16 fieldId)
{
    tibrv_status status = begin_field(message, fieldName, fieldId, FIELD_F32, 4);
    if (status == TIBRV_OK) {
        uint32_t bits;
        // Copies the bit pattern rather than converting the number: 1.0 becomes 0x3F800000.
        std::memcpy(&bits, &value, sizeof bits);
        put_u32(message->fields, bits);
    }
    return status;
}

tibrv_status tibrvMsg_SetSendSubject(tibrvMsg message, const char *subject)
{
    if (message == nullptr)
        return TIBRV_INVALID_MSG;
    // This also refuses null, which the string assignment below could not take.
    if (!tibrv_internal::is_valid_send_subject(subject))
        return TIBRV_INVALID_SUBJECT;
    try {
        message->subject = subject;
    } catch (const std::bad_alloc &) {
        return TIBRV_NO_MEMORY;
    }
    return TIBRV_OK;
}

} // extern "C"
