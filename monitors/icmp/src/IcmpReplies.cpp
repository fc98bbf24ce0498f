// The bounded reply list, the receiving thread's filter, and the
// classification of received datagrams on the main thread.
#include <cstring>
#include <utility>

#include "IcmpEngine.h"
#include "IcmpLog.h"
#include "IcmpResult.h"

// Runs on the receiving side. A full list turns away the new reply and keeps the older ones; the
// drop is counted and timed for dropReport, and 0 tells the caller.
int ReplyList::append(icmpReply &&reply)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (items_.size() >= capacity_) {
        dropped_ += 1;
        lastDrop_ = reply.receiveTime;
        return 0;
    }
    items_.push_back(std::move(reply));
    arrived_.notify_one();
    return 1;
}

// Never waits for a reply: an empty list gives 0 and leaves *out untouched.
int ReplyList::take(icmpReply *out)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (items_.empty())
        return 0;
    *out = std::move(items_.front());
    items_.pop_front();
    return 1;
}

void ReplyList::clear()
{
    std::lock_guard<std::mutex> hold(mutex_);
    items_.clear();
}

size_t ReplyList::size()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return items_.size();
}

// Returns 1 when a reply is there but leaves it for take. The condition is rechecked on each
// wake-up, so a spurious one does not end the wait early; a timeout of zero or less just looks.
int ReplyList::waitForItems(int timeoutMs)
{
    std::unique_lock<std::mutex> hold(mutex_);
    if (timeoutMs > 0)
        arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !items_.empty(); });
    return items_.empty() ? 0 : 1;
}

uint64_t ReplyList::dropped()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return dropped_;
}

void ReplyList::setCapacity(size_t items)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // ICMP_REPLY_LIST_MAX is the lower bound here. A smaller capacity than before removes nothing
    // already queued.
    capacity_ = items < ICMP_REPLY_LIST_MAX ? ICMP_REPLY_LIST_MAX : items;
}

size_t ReplyList::capacity()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return capacity_;
}

int ReplyList::dropReport(long double now, uint64_t *count)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Drops are reported as one sum after a full second without a new one, or at once when now is
    // -1. With 7 dropped and 4 already reported, count becomes 3. Otherwise now must come from the
    // same clock as the replies' receiveTime.
    if (dropped_ == reported_ || (now != -1 && now - lastDrop_ < 1.0L))
        return 0;
    *count = dropped_ - reported_;
    reported_ = dropped_;
    return 1;
}

IcmpEngine &icmpEngine()
{
    static IcmpEngine engine;
    // A function-local static is initialised once, even with several threads, so the io and the
    // sink are set before any caller gets the engine.
    static const bool ready = [] {
        engine.io = &systemIcmpIo();
        engine.resultSink = [](icmpQuery *query, const char *message) { forwardIcmpResult(query, message); };
        return true;
    }();
    (void)ready;
    return engine;
}

int acceptDatagram(IcmpEngine &engine, const uint8_t *data, size_t length, const struct sockaddr_in &from,
                   long double receiveTime)
{
    IcmpDatagramView view;
    if (readIcmpDatagram(data, length, &view) == 0) {
        ICMP_LOG(LumoZepMSG_INFO, "Ignoring packet received from %s - Too short for ICMP",
                 dottedAddress(from).c_str());
        return 0;
    }
    // Tested after the length check, so short packets are logged even while replies are not
    // accepted.
    if (!engine.acceptReplies.load())
        return 0;
    // Only what can match a ping of ours is queued: under a burst the list
    // holds replies, not our own requests looped back or other programs'
    // echoes. What is dropped here is logged as the classification would.
    const bool canMatch = (view.type == 0 || view.quotes) &&
                          view.identifier == uint16_t(engine.icmpIdentifier.load());
    if (!canMatch) {
        // Called for its log lines; the result is not used.
        if (LumoZepMsgEnabled(LumoZepMSG_INFO))
            classifyIcmpReply(engine, data, length, receiveTime, from);
        return 0;
    }
    icmpReply reply;
    // The bytes are copied because the reply outlives this call: processReplies reads it later.
    reply.data.assign(data, data + length);
    reply.from = from;
    reply.receiveTime = receiveTime;
    if (engine.reply_list.append(std::move(reply)) == 0) {
        ICMP_LOG(LumoZepMSG_DEBUG, "Reply append failed");
        return 0;
    }
    return 1;
}

namespace {

void Ignore(const std::string &sender, const char *reason)
{
    ICMP_LOG(LumoZepMSG_INFO, "Ignoring ICMP packet from %s - %s", sender.c_str(), reason);
}

} // namespace

int classifyIcmpReply(IcmpEngine &engine, const uint8_t *data, size_t length, long double receiveTime,
                      const struct sockaddr_in &sender)
{
    IcmpDatagramView view;
    if (readIcmpDatagram(data, length, &view) == 0)
        return 0;
    const bool logging = LumoZepMsgEnabled(LumoZepMSG_INFO);
    const std::string from = logging ? dottedAddress(sender) : std::string();
    const char *received = nullptr;
    bool match = false;
    // match marks the types that go on to a host: the echo reply and four error messages. The rest
    // are logged and ignored, among them replies to requests other than echo.
    switch (view.type) {
    case 0: received = "Received Echo Reply from %s"; match = true; break;
    case 3: received = "Received Unreachable from %s"; match = true; break;
    case 4: received = "Received Source Quench from %s"; match = true; break;
    case 5: received = "Received Redirect from %s"; break;
    case 8: received = "Received Echo from %s"; break;
    case 11: received = "Received Time Exceeded from %s"; match = true; break;
    case 12: received = "Received Parameter Problem from %s"; match = true; break;
    case 13: received = "Received Timestamp from %s"; break;
    case 14: received = "Received Timestamp Reply from %s"; break;
    case 15: received = "Received Information Request from %s"; break;
    case 16: received = "Received Information Reuest Reply from %s"; break;
    case 17: received = "Received Address Mask Request from %s"; break;
    case 18: received = "Received Address Mask Reply from %s"; break;
    default: break;
    }
    if (logging) {
        if (received != nullptr)
            LumoZepMsgLog(LumoZepMSG_INFO, received, from.c_str());
        else
            LumoZepMsgLog(LumoZepMSG_INFO, "Received unrecognised ICMP packet (type %u) from %s",
                          unsigned(view.type), from.c_str());
    }
    if (!match) {
        if (logging)
            Ignore(from, "Wrong message type");
        return 0;
    }
    // The header field has 16 bits, so the engine's identifier is cut to fit: 70000 is compared as
    // 4464.
    if (view.identifier != uint16_t(engine.icmpIdentifier.load())) {
        if (logging)
            Ignore(from, "Wrong identifier");
        return 0;
    }
    // The sequence number is the index into hostTable, so with three hosts 0 to 2 pass. The
    // table's own size is tested too, which keeps the lookup below in bounds.
    if (int(view.sequence) >= engine.hostCount.load() || size_t(view.sequence) >= engine.hostTable.size()) {
        if (logging)
            Ignore(from, "Sequence number out of range");
        return 0;
    }
    return handleEchoResult(engine, view.type, &sender, view.payload, receiveTime,
                            engine.hostTable[view.sequence]);
}

int processReplies(IcmpEngine &engine)
{
    icmpReply reply;
    // Also handles replies that arrive while the list is being emptied. The drop report comes
    // afterwards and stays quiet while drops are still recent.
    while (engine.reply_list.take(&reply) == 1) {
        if (!reply.data.empty())
            classifyIcmpReply(engine, reply.data.data(), reply.data.size(), reply.receiveTime, reply.from);
    }
    uint64_t dropped = 0;
    if (engine.reply_list.dropReport(engine.io->now(), &dropped) == 1)
        ICMP_LOG(LumoZepMSG_WARNING, "Reply list full (%zu replies) - %llu replies were dropped",
                 engine.reply_list.capacity(), static_cast<unsigned long long>(dropped));
    return 0;
}
