// A fake system for the echo engine: a clock the test moves, sends that are
// recorded (or fail as the test says), sleeps that are only counted; and
// builders of the datagrams a host or a router would send back.
#ifndef ICMP_FAKE_IO_H
#define ICMP_FAKE_IO_H

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "IcmpEngine.h"
#include "LumoMonitor.h"

struct SentPacket {
    std::vector<uint8_t> bytes;
    struct sockaddr_in to {};
    int tos = -1;
};

class FakeIcmpIo final : public IcmpIo {
public:
    long double clock = 1700000000.25L;
    time_t wall = 1700000000;
    std::vector<SentPacket> sent;
    std::vector<int> sleeps;
    // Results of the next sends, {result, errno}; empty: every send succeeds.
    std::deque<std::pair<ssize_t, int>> sendResults;
    int lastTos = -1;

    ssize_t sendTo(int, const void *bytes, size_t length, const struct sockaddr_in &to) override
    {
        if (!sendResults.empty()) {
            auto [result, error] = sendResults.front();
            sendResults.pop_front();
            errno = error;
            if (result < 0)
                return result;
            length = size_t(result);
        }
        SentPacket packet;
        packet.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + length);
        packet.to = to;
        packet.tos = lastTos;
        sent.push_back(packet);
        return ssize_t(length);
    }
    void setTypeOfService(int, int tos) override { lastTos = tos; }
    ssize_t receive(int, uint8_t *, size_t, struct sockaddr_in *, int, long double *receivedAt) override
    {
        *receivedAt = -1;
        return 0;
    }
    long double now() override { return clock; }
    time_t wallSeconds() override { return wall; }
    // When set, each sleep moves the clock on by its length, and the stop
    // flag is raised once `sleepLimit` sleeps have passed (a bound for
    // loops that would otherwise never end).
    bool clockFollowsSleeps = false;
    size_t sleepLimit = 0;
    // Run at each sleep, after the clock moved: what another thread does
    // meanwhile (the main thread's reply processing and timeout sweep).
    std::function<void()> onSleep;
    void sleepMs(int milliseconds) override
    {
        sleeps.push_back(milliseconds);
        if (clockFollowsSleeps)
            advance(milliseconds / 1000.0L);
        if (onSleep)
            onSleep();
        if (sleepLimit != 0 && sleeps.size() >= sleepLimit)
            __atomic_store_n(&signal_flag, 1, __ATOMIC_SEQ_CST);
    }
    void advance(long double seconds)
    {
        clock += seconds;
        wall = time_t(clock);
    }
};

inline struct sockaddr_in Address(const char *dotted)
{
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// An IPv4 header of 20 bytes (or `ipLength`) in front of `icmp`.
inline std::vector<uint8_t> WithIpHeader(const std::vector<uint8_t> &icmp, size_t ipLength = 20)
{
    std::vector<uint8_t> datagram(ipLength, 0);
    datagram[0] = uint8_t(0x40 | (ipLength / 4));
    datagram[9] = 1;
    datagram.insert(datagram.end(), icmp.begin(), icmp.end());
    return datagram;
}

// The echo reply a host sends for `request`: the same bytes, type 0.
inline std::vector<uint8_t> EchoReplyFor(const std::vector<uint8_t> &request)
{
    std::vector<uint8_t> reply = request;
    reply[0] = 0;
    return WithIpHeader(reply);
}

// An ICMP error of `type` quoting the IP header and the first `quoted`
// bytes of `request` (all of it when quoted is 0).
inline std::vector<uint8_t> ErrorFor(int type, const std::vector<uint8_t> &request, size_t quoted = 0)
{
    std::vector<uint8_t> icmp(8, 0);
    icmp[0] = uint8_t(type);
    const std::vector<uint8_t> body(request.begin(),
                                    request.begin() + long(quoted == 0 ? request.size() : quoted));
    const std::vector<uint8_t> inner = WithIpHeader(body);
    icmp.insert(icmp.end(), inner.begin(), inner.end());
    return WithIpHeader(icmp);
}

// A result sink that notes each completed poll.
struct SinkLog {
    std::vector<std::pair<icmpQuery *, std::string>> calls;
    IcmpResultSink sink()
    {
        return [this](icmpQuery *query, const char *message) {
            calls.emplace_back(query, message);
            finishPoll(query);
        };
    }
};

#endif
