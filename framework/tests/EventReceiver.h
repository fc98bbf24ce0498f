// Test harness: a bridge stand-in that receives monitor events over the real
// protocol (the transport's listener, receive and acknowledge), rebuilds each
// tree, keeps its properties and appends its text form to a file, one event
// per line. It acknowledges a frame only after it has stored it, as the
// bridge does. One receiver per process at a time.
#ifndef LUMO_TEST_EVENT_RECEIVER_H
#define LUMO_TEST_EVENT_RECEIVER_H

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LumoComms.h"
#include "Quill.h"
#include "QuillSerial.h"

namespace lumo::test {

// One received event: the root's type and the properties of the node that
// carries them ("data" under an "event" root, the root itself otherwise).
struct ReceivedEvent {
    std::string root;
    std::map<std::string, std::string> properties;

    bool Has(const std::string &name) const { return properties.count(name) != 0; }
    std::string Get(const std::string &name) const
    {
        auto it = properties.find(name);
        return it == properties.end() ? std::string() : it->second;
    }
};

class EventReceiver {
public:
    explicit EventReceiver(std::string textFile = std::string()) : textFile_(std::move(textFile)) {}
    ~EventReceiver() { Stop(); }
    EventReceiver(const EventReceiver &) = delete;
    EventReceiver &operator=(const EventReceiver &) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port). False when the port
    // cannot be bound within a few seconds.
    bool Start(int port = 0)
    {
        Stop();
        Current() = this;
        stop_.store(0);
        config_ = serverThreadConfig{};
        config_.sConf.hostIP = htonl(INADDR_LOOPBACK);
        config_.sConf.port = static_cast<uint16_t>(port);
        config_.sConf.backlog = 8;
        config_.sConf.timeout = 1; // each receive wait: the stop flag is seen within a second
        config_.sConf.socketBufferSize = 256;
        config_.sConf.maxConnections = 8;
        config_.acceptThreadFunction = &EventReceiver::Serve;
        config_.signal_flag = reinterpret_cast<volatile int *>(&stopFlag_);
        stopFlag_ = 0;
        listener_ = std::thread([this] { commsServerThread(&config_); });
        for (int i = 0; i < 500; ++i) {
            const int state = __atomic_load_n(&config_.listen_port, __ATOMIC_ACQUIRE);
            if (state > 0) {
                port_ = state;
                return true;
            }
            if (state < 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
        return false;
    }

    // Stops listening and waits until every connection has ended.
    void Stop()
    {
        if (!listener_.joinable())
            return;
        __atomic_store_n(&stopFlag_, 1, __ATOMIC_RELEASE);
        stop_.store(1);
        listener_.join();
    }

    int Port() const { return port_; }

    std::vector<ReceivedEvent> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // The received events whose root has this type.
    std::vector<ReceivedEvent> EventsOfType(const std::string &root)
    {
        std::vector<ReceivedEvent> out;
        for (auto &e : Events())
            if (e.root == root)
                out.push_back(e);
        return out;
    }

    // Number of received events whose root has this type.
    size_t CountOfType(const std::string &root)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = counts_.find(root);
        return it == counts_.end() ? 0 : it->second;
    }

    // Waits (at most timeoutMs) until `count` events of root type `root`
    // have arrived; returns whether they did.
    bool WaitFor(const std::string &root, size_t count, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (CountOfType(root) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return CountOfType(root) >= count;
    }

    // The bytes of the last message received (as sent).
    std::string LastMessage()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastMessage_;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        counts_.clear();
    }

private:
    static EventReceiver *&Current()
    {
        static EventReceiver *current = nullptr;
        return current;
    }

    static void *Serve(void *arg)
    {
        bSocket *sock = static_cast<bSocket *>(arg);
        EventReceiver *self = Current();
        while (self != nullptr && self->stop_.load() == 0) {
            cData *msg = nullptr;
            if (commsRecvMsg(sock, &msg) != 0)
                break;
            const int status = msg->status;
            if (status == COMMS_OK) {
                self->Store(msg->data, msg->len);
                commsAckMsg(sock, msg);
            }
            commsRecvFree(&msg);
            if (status == COMMS_BROKEN || status == COMMS_BAD_FRAME || status == COMMS_NO_MEMORY)
                break;
        }
        commsShutdownSocket(&sock);
        commsDecrementConnections(commsGetThreadID());
        return nullptr;
    }

    void Store(const char *bytes, int len)
    {
        quillDATA data{len, const_cast<char *>(bytes)};
        QUILLHANDLE tree = Quill_quilliseDATA(&data);
        ReceivedEvent event;
        if (tree != nullptr) {
            event.root = Quill_getQuillType(tree) != nullptr ? Quill_getQuillType(tree) : "";
            QUILLHANDLE holder = event.root == "event" ? Quill_getQuillByPath(tree, "data") : tree;
            char **names = nullptr;
            const int count = holder != nullptr ? Quill_createPropertyNamesArray(holder, &names) : 0;
            for (int i = 0; i < count; ++i) {
                const char *value =
                    static_cast<const char *>(Quill_getProperty(holder, names[i], STRING_TYPE));
                event.properties[names[i]] = value != nullptr ? value : "";
            }
            free(names);
        } else {
            event.root = "<unreadable>";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!textFile_.empty()) {
            if (FILE *out = fopen(textFile_.c_str(), "a")) {
                char *text = tree != nullptr ? Quill_toStringAlloc(tree) : nullptr;
                std::string line = text != nullptr ? text : "<unreadable>";
                free(text);
                for (char &c : line)
                    if (c == '\n')
                        c = ' ';
                fprintf(out, "%s\n", line.c_str());
                fclose(out);
            }
        }
        Quill_destroy(tree);
        ++counts_[event.root];
        lastMessage_.assign(bytes, size_t(len));
        events_.push_back(std::move(event));
    }

    std::string textFile_;
    serverThreadConfig config_{};
    int stopFlag_ = 0;
    std::atomic<int> stop_{0};
    std::thread listener_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<ReceivedEvent> events_;
    std::map<std::string, size_t> counts_;
    std::string lastMessage_;
};

} // namespace lumo::test

#endif
