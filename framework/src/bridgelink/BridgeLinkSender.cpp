// The sender thread: sends the monitor's queued items to the bridge and
// acknowledges each in the queue only once the bridge has acknowledged it.
#include "LumoBridgeLink.h"
#include "BridgeLinkState.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "LumoComms.h"
#include "LumoDmr.h"
#include "LumoSAF.h"
#include "LumoZepMsg.h"

namespace {

using lumo::bridgelink::BridgeLink;
using lumo::bridgelink::PauseUnlessStopping;
using lumo::bridgelink::State;

constexpr int kConnectRetryMs = 1000;
// The longest an idle sender waits for an item before it probes the
// connection again; an add wakes it at once.
constexpr int kIdleProbeMs = 100;

std::string ErrorText(int error)
{
    char buffer[256];
    buffer[0] = '\0';
    // GNU strerror_r: the text may or may not be in the buffer.
    const char *text = strerror_r(error, buffer, sizeof(buffer));
    return text != nullptr ? text : "Unknown system error";
}

std::string AddressText(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

class Sender {
public:
    void Run()
    {
        auto &state = State();
        for (;;) {
            if (sock_ == nullptr) {
                AnswerDrainWhileDisconnected();
                Connect();
            } else {
                SendOrProbe();
            }
            if (state.linkStopping.load() != 0 && (sock_ == nullptr || lastFetchEmpty_)) {
                Close();
                break;
            }
        }
    }

private:
    // A stop asks whether the queue is empty. Without a connection nothing
    // is sent, but the reader may still look: a looked-at item is simply
    // handed out again by the next take.
    void AnswerDrainWhileDisconnected()
    {
        auto &state = State();
        const unsigned request = state.drainRequest.load();
        if (request == seenRequest_)
            return;
        seenRequest_ = request;
        if (safGetItemFromQ(getQueueID(), getClientID()) == nullptr)
            state.drainAnswer.store(request);
    }

    void Connect()
    {
        const auto &links = State().links;
        // The ring: after the last entry one cycle passes without an attempt.
        if (next_ >= links.size()) {
            next_ = 0;
            lastFetchEmpty_ = false;
            return;
        }
        const BridgeLink link = links[next_++];
        const std::string host = AddressText(link.address);
        LumoZepMsgLog(LumoZepMSG_INFO, "Connection info: host=%s, port=%d", host.c_str(), link.port);
        socketConfig conf{};
        conf.hostIP = link.address;
        conf.port = static_cast<uint16_t>(link.port);
        conf.timeout = link.timeout;
        const int rc = commsOpenClientSocket(&conf, &sock_);
        if (rc != 0) {
            if (sock_ != nullptr)
                commsShutdownSocket(&sock_);
            LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't connect to Bridge %s:%d - %s", host.c_str(),
                          link.port, ErrorText(rc).c_str());
            PauseUnlessStopping(kConnectRetryMs, seenRequest_);
            return;
        }
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Connected to Bridge %s:%d", host.c_str(), link.port);
    }

    void SendOrProbe()
    {
        auto &state = State();
        const int queue = getQueueID();
        const int client = getClientID();
        const unsigned request = state.drainRequest.load();
        const unsigned long seen = state.queued.Generation();
        qData *item = safGetItemFromQ(queue, client);
        if (item != nullptr) {
            lastFetchEmpty_ = false;
            Send(queue, client, item);
            return;
        }
        lastFetchEmpty_ = true;
        state.drainAnswer.store(request);
        int error = 0;
        const int rc = commsWriteSelect(sock_, &error);
        if (rc == COMMS_BROKEN) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "Socket was reset - shutting down connection to bridge (queue empty)");
            Close();
        } else if ((rc < 0 && rc != COMMS_TIMED_OUT) || rc >= 2) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Fatal send error - %s",
                          ErrorText(error != 0 ? error : rc).c_str());
            Close();
        } else if (++idle_ % 10 == 0) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Queue is empty - waiting");
        }
        if (state.linkStopping.load() == 0)
            state.queued.WaitForChange(seen, kIdleProbeMs);
    }

    void Send(int queue, int client, qData *item)
    {
        const int rc = commsSendMsg(sock_, item->data, item->len);
        switch (rc) {
        case COMMS_OK:
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Event succesfully sent to bridge - removing from queue");
            safRemoveItemFromQ(queue, client);
            State().itemsSent.fetch_add(1);
            return;
        case COMMS_BAD_CHECKSUM:
            // The item stays and is offered again; the transport has dropped
            // this connection (a late acknowledgement must never be matched
            // to the next frame), so it is reopened for the retry.
            LumoZepMsgLog(LumoZepMSG_ERROR, "Bridge has replied with wrong checksum - event not sent");
            break;
        case COMMS_BROKEN:
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "Socket was reset - shutting down connection to bridge (events in queue)");
            break;
        case COMMS_TIMED_OUT:
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "SEND: Socket timed out - shutting down connection to bridge");
            break;
        default:
            LumoZepMsgLog(LumoZepMSG_ERROR, "Fatal send error - %s", ErrorText(rc).c_str());
            break;
        }
        Close();
    }

    void Close()
    {
        if (sock_ != nullptr)
            commsShutdownSocket(&sock_);
    }

    bSocket *sock_ = nullptr;
    size_t next_ = 0;
    bool lastFetchEmpty_ = false;
    unsigned idle_ = 0;
    unsigned seenRequest_ = 0; // the last drain request looked at while disconnected
};

} // namespace

extern "C" void *monitorCommsThread(void *)
{
    auto &state = State();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Starting Bridge connection thread");
    commsInitSockets();
    if (state.linkStopping.load() == 0) {
        Sender sender;
        sender.Run();
    }
    // Logged first: once senderRunning is 0 the stop may close the queue.
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Bridge connections thread stopping");
    state.senderRunning.store(0);
    return nullptr;
}
