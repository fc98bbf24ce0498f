// Small helpers of the authentication tests: hex, base64 and hand-made
// type-2 messages as a server would send them.
#ifndef LUMO_HTTP_AUTH_TEST_SUPPORT_H
#define LUMO_HTTP_AUTH_TEST_SUPPORT_H

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "LumoBase64.h"

namespace authtest {

using Bytes = std::vector<uint8_t>;

// Writes two lower-case digits a byte, high half first: 0x3f gives "3f".
inline std::string Hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline std::string Hex(const Bytes &bytes) { return Hex(bytes.data(), bytes.size()); }

// Reads two digits at a time and drops an odd last one: "abc" gives the single byte 0xab.
inline Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Widens each byte to a little-endian 16-bit unit, so "DOMAIN" takes 12 bytes. That is right for
// ASCII only; a multi-byte UTF-8 character would become several units.
inline Bytes Utf16(const std::string &text)
{
    Bytes out;
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// Low byte first, and anything above 16 bits is cut off: 0x12345 is written as 45 23.
inline void Le16(Bytes &out, size_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Le32(Bytes &out, uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// at() throws for a message that is too short. The bytes are cast before shifting because a byte
// of 0x80 or more, shifted by 24, would not fit a signed int.
inline uint32_t ReadLe32(const Bytes &m, size_t at)
{
    return uint32_t(m.at(at)) | uint32_t(m.at(at + 1)) << 8 | uint32_t(m.at(at + 2)) << 16 |
           uint32_t(m.at(at + 3)) << 24;
}

inline uint16_t ReadLe16(const Bytes &m, size_t at)
{
    return static_cast<uint16_t>(m.at(at) | m.at(at + 1) << 8);
}

// The bytes of a security buffer {length, max length, offset} at `at`.
inline Bytes Field(const Bytes &m, size_t at)
{
    const size_t length = ReadLe16(m, at);
    // The offset sits four bytes in, after the length and the maximum length; the latter is not
    // looked at.
    const size_t offset = ReadLe32(m, at + 4);
    // Checked before the iterators are formed, since an iterator past the end of the vector is
    // undefined behaviour.
    if (offset + length > m.size())
        throw std::out_of_range("security buffer outside the message");
    return Bytes(m.begin() + static_cast<long>(offset), m.begin() + static_cast<long>(offset + length));
}

// The length counts bytes, not characters: Utf16("Server") is 12 bytes, which makes a pair of 16
// with the id and the length.
inline Bytes AvPair(uint16_t id, const Bytes &value)
{
    Bytes out;
    Le16(out, id);
    Le16(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The target information of the protocol's published example.
inline Bytes ExampleTargetInfo()
{
    Bytes info = AvPair(2, Utf16("Domain"));
    const Bytes server = AvPair(1, Utf16("Server"));
    info.insert(info.end(), server.begin(), server.end());
    // A pair with id 0 and no value ends the list. The whole example is 16 + 16 + 4 = 36 bytes.
    const Bytes end = AvPair(0, {});
    info.insert(info.end(), end.begin(), end.end());
    return info;
}

// Neither this bit nor the next is part of kBaseFlags, so a test has to add them to the flags
// itself.
constexpr uint32_t kFlagEss = 0x00080000u;
constexpr uint32_t kFlagTargetInfo = 0x00800000u;
// Unicode, request target, NTLM, always sign, domain target, 128-bit, 56-bit.
constexpr uint32_t kBaseFlags = 0xa0018205u;

// A type-2 message: 48-byte header, target name "DOMAIN", target info.
inline Bytes MakeType2(uint32_t flags, const Bytes &challenge, const Bytes &targetInfo)
{
    const Bytes name = Utf16("DOMAIN");
    Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    Le32(m, 2);
    Le16(m, name.size());
    Le16(m, name.size());
    Le32(m, 48);
    Le32(m, flags);
    // The challenge has to be exactly 8 bytes: the offsets 48 and 48 + name.size() are fixed on
    // that assumption, and another size would shift the name and target information away from
    // them.
    m.insert(m.end(), challenge.begin(), challenge.end());
    m.insert(m.end(), 8, 0);
    Le16(m, targetInfo.size());
    Le16(m, targetInfo.size());
    // The name takes 12 bytes, so the target information starts at 60.
    Le32(m, 48 + name.size());
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

inline std::string Base64(const Bytes &bytes)
{
    size_t length = 0;
    // The first call has no buffer and only obtains the length. The second gets one byte more for
    // the terminator, which resize() then removes.
    base64EncodeBuffer(bytes.data(), bytes.size(), nullptr, 0, &length);
    std::string out(length + 1, '\0');
    base64EncodeBuffer(bytes.data(), bytes.size(), out.data(), out.size(), &length);
    out.resize(length);
    return out;
}

inline Bytes Unbase64(const std::string &text)
{
    unsigned char *bytes = nullptr;
    size_t length = 0;
    if (lumo_base64_decode(text.data(), text.size(), &bytes, &length) != 0)
        throw std::runtime_error("not base64: " + text);
    // The decoder's buffer is copied before it is freed; the caller owns just the vector.
    Bytes out(bytes, bytes + length);
    std::free(bytes);
    return out;
}

}  // namespace authtest

#endif
