// Echo request layout, RFC 1071 checksum and the reading of received
// datagrams.
#include "IcmpPacket.h"

#include <cstring>

// Builds echo requests and reads received datagrams back into a view, with the checksum used by
// both the building and the restamping. Identifiers, stamps and indexes are copied in host byte
// order, which works because they are read back the same way. Reads of a received datagram are
// bounded by its length, and bytes beyond the end count as zero.
uint16_t icmpChecksum(const void *bytes, size_t length)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint32_t sum = 0;
    // 16-bit words as they lie in memory; the folded complement then lies
    // in memory the same way.
    for (; length > 1; length -= 2, p += 2) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
    }
    // An odd last byte is summed as a word whose second byte in memory is zero.
    if (length == 1) {
        uint16_t word = 0;
        memcpy(&word, p, 1);
        sum += word;
    }
    // One fold can carry again: 0x2FFFE folds to 0x10000, and the second fold adds that carry to
    // give a low half of 0x0001.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return uint16_t(~sum);
}

void icmpStampWrite(uint8_t *out, long double time)
{
    memcpy(out, &time, ICMP_STAMP_SIZE);
}

long double icmpStampRead(const uint8_t *in)
{
    long double time = 0;
    memcpy(&time, in, ICMP_STAMP_SIZE);
    return time;
}

// Compares the stored bytes, not the numbers, so a time matches only if it would be written
// identically.
int icmpStampEqual(const uint8_t *stamp, long double time)
{
    uint8_t own[ICMP_STAMP_SIZE];
    icmpStampWrite(own, time);
    return memcmp(own, stamp, ICMP_STAMP_SIZE) == 0 ? 1 : 0;
}

void buildEchoRequest(uint8_t *packet, size_t packetSize, uint16_t identifier, uint16_t sequence,
                      long double sendTime, uint32_t hostIndex, uint32_t pingIndex)
{
    memset(packet, 0, packetSize);
    packet[ECHO_TYPE] = 8;
    packet[ECHO_CODE] = 0;
    memcpy(packet + ECHO_IDENTIFIER, &identifier, 2);
    memcpy(packet + ECHO_SEQUENCE, &sequence, 2);
    icmpStampWrite(packet + ECHO_STAMP, sendTime);
    memcpy(packet + ECHO_HOST_INDEX, &hostIndex, 4);
    memcpy(packet + ECHO_PING_INDEX, &pingIndex, 4);
    // Computed last, over the whole packet, while the checksum field is still zero from the
    // memset.
    const uint16_t checksum = icmpChecksum(packet, packetSize);
    memcpy(packet + ECHO_CHECKSUM, &checksum, 2);
}

void stampEchoRequest(uint8_t *packet, size_t packetSize, long double sendTime)
{
    icmpStampWrite(packet + ECHO_STAMP, sendTime);
    // The old checksum must be cleared first, or it would be summed into the new one.
    memset(packet + ECHO_CHECKSUM, 0, 2);
    const uint16_t checksum = icmpChecksum(packet, packetSize);
    memcpy(packet + ECHO_CHECKSUM, &checksum, 2);
}

// The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The result
// is not checked against length; readIcmpDatagram does that.
size_t ipHeaderLength(const uint8_t *data, size_t length)
{
    return length == 0 ? 0 : size_t(data[0] & 0x0F) * 4;
}

namespace {

// Byte `offset` of the datagram, zero beyond its end.
uint8_t ByteAt(const uint8_t *data, size_t length, size_t offset)
{
    return offset < length ? data[offset] : 0;
}

void CopyOut(const uint8_t *data, size_t length, size_t offset, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = ByteAt(data, length, offset + i);
}

// The identifier, sequence and payload of the echo header at `icmp`.
void ReadEcho(const uint8_t *data, size_t length, size_t icmp, IcmpDatagramView *view)
{
    uint8_t word[2];
    CopyOut(data, length, icmp + 4, word, 2);
    memcpy(&view->identifier, word, 2);
    CopyOut(data, length, icmp + 6, word, 2);
    memcpy(&view->sequence, word, 2);
    CopyOut(data, length, icmp + ICMP_HEADER_SIZE, view->payload, ICMP_PAYLOAD_SIZE);
}

} // namespace

int readIcmpDatagram(const uint8_t *data, size_t length, IcmpDatagramView *view)
{
    *view = IcmpDatagramView{};
    const size_t ip = ipHeaderLength(data, length);
    if (length < ip + ICMP_HEADER_SIZE || ip == 0)
        return 0;
    view->type = data[ip];
    switch (view->type) {
    case 0:
        ReadEcho(data, length, ip, view);
        break;
    case 3:
    case 4:
    case 11:
    case 12: {
        view->quotes = 1;
        // These ICMP error types quote the datagram that caused them. With 20-byte IP headers and
        // the 8-byte ICMP header, the quoted IP header starts at 28 and our own echo header at 48.
        const size_t quoted = ip + ICMP_HEADER_SIZE;
        const size_t quotedIp = size_t(ByteAt(data, length, quoted) & 0x0F) * 4;
        ReadEcho(data, length, quoted + quotedIp, view);
        break;
    }
    // Other types also return 1 but leave the identifier, sequence and payload zero, so callers
    // must look at the type first.
    default:
        break;
    }
    return 1;
}

// A datagram cut short before these bytes gives 0, which is also the first ping's number, so the
// index alone does not prove a match.
uint32_t viewPingIndex(const IcmpDatagramView *view)
{
    uint32_t index;
    memcpy(&index, view->payload + 16, 4);
    return index;
}
