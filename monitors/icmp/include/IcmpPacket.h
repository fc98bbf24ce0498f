/*
 * The ICMP echo request of this monitor, byte by byte, and the reading of
 * received datagrams.
 *
 * Echo request (packetSize bytes, all bytes not listed zero; multi-byte
 * fields in host byte order):
 *   0  1  type 8          1  1  code 0
 *   2  2  checksum (RFC 1071, over all bytes with this field zero)
 *   4  2  identifier      6  2  sequence number = host index
 *   8 10  send time: seconds since 1970, x87 80-bit extended precision
 *  18  2  zero
 *  20  4  host index      24  4  ping index
 *  28     zero up to packetSize
 * The send time in the packet is exactly the value kept as the ping's
 * time_sent: a reply matches only when the 10 bytes are equal.
 */
#ifndef LUMO_ICMP_PACKET_H
#define LUMO_ICMP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#define ICMP_HEADER_SIZE 8
#define ICMP_PAYLOAD_SIZE 20   /* the part of the payload that identifies a ping */
#define ICMP_MIN_PACKET 28
#define ICMP_MAX_PACKET 4096
#define ICMP_STAMP_SIZE 10
#define ICMP_RECEIVE_SIZE 4096 /* longest datagram read */

static_assert(std::numeric_limits<long double>::digits == 64,
              "the send stamp is the x87 80-bit extended format");
static_assert(sizeof(long double) >= ICMP_STAMP_SIZE, "long double holds the 10-byte stamp");

/* Offsets in the echo request. */
enum IcmpEchoOffset {
    ECHO_TYPE = 0,
    ECHO_CODE = 1,
    ECHO_CHECKSUM = 2,
    ECHO_IDENTIFIER = 4,
    ECHO_SEQUENCE = 6,
    ECHO_STAMP = 8,
    ECHO_HOST_INDEX = 20,
    ECHO_PING_INDEX = 24
};

/* Internet checksum (RFC 1071) of `length` bytes, in the byte order it is
 * stored in the packet. */
uint16_t icmpChecksum(const void *bytes, size_t length);

/* The 10 stamp bytes of a time, and the time of 10 stamp bytes. */
void icmpStampWrite(uint8_t *out, long double time);
long double icmpStampRead(const uint8_t *in);
/* 1 when the stamp bytes equal those of `time`. */
int icmpStampEqual(const uint8_t *stamp, long double time);

/* Fills `packet` (packetSize bytes, at least 28) as an echo request. */
void buildEchoRequest(uint8_t *packet, size_t packetSize, uint16_t identifier, uint16_t sequence,
                      long double sendTime, uint32_t hostIndex, uint32_t pingIndex);

/* Writes the send time into a built request and sets its checksum again,
 * so the time can be taken last, right before the packet leaves. */
void stampEchoRequest(uint8_t *packet, size_t packetSize, long double sendTime);

/*
 * What a received datagram says about the ping it belongs to. The reading
 * of an error message goes through the datagram it quotes. Bytes beyond
 * the datagram read as zero.
 */
struct IcmpDatagramView {
    int type = -1;          /* ICMP type of the datagram, -1 when too short */
    int quotes = 0;         /* 1 for types whose echo is quoted (3, 4, 11, 12) */
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    uint8_t payload[ICMP_PAYLOAD_SIZE] = {}; /* stamp, zero, host index, ping index */
};

/* The IP header length of the datagram (low 4 bits of byte 0 x 4); 0 for
 * an empty datagram. */
size_t ipHeaderLength(const uint8_t *data, size_t length);
/* 0 when the datagram is too short for ICMP (IP header + 8 bytes), else 1
 * with the view filled. Types that carry no echo get only `type`. */
int readIcmpDatagram(const uint8_t *data, size_t length, IcmpDatagramView *view);
/* The ping index (payload bytes 16-19) of a view. */
uint32_t viewPingIndex(const IcmpDatagramView *view);

#endif
