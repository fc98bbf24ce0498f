// Shared pieces of the URL, request and response tests: a private install
// directory and core library per test program with the log in a file, the
// HTTP monitor's properties, a loopback peer that serves one connection on
// its own thread, and pages built on a real query node.
#ifndef LUMO_HTTP_READER_TEST_SUPPORT_H
#define LUMO_HTTP_READER_TEST_SUPPORT_H

#include "CapturedLog.h"
#include "LoopbackPorts.h"
#include "HttpPage.h"
#include "LumoSocket.h"
#include "LumoZep.h"
#include "QueryNode.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The page-pool stand-in (page_pool_standin.cpp) records what the reader
// queues.
std::vector<PageBlock *> &standinQueuedPages();
void standinClearQueuedPages();
// The start-up's transaction-mode switch, defined there too.
extern "C" int transactionMode;

namespace readertest {

namespace fs = std::filesystem;

// TARNHOME, the core library, the properties the reader uses and a log file
// at debug level, once per test program.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        log_ = std::make_unique<testsupport::CapturedLog>("httpreader", "http tests");
        ASSERT_TRUE(log_->ok());
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        for (const char *name : {"OutputResult", "RelativeRedirects", "ForceHTMLParse", "RFCPOST", "AddRoute"})
            ASSERT_EQ(LumoZepPropCreate(name, LumoZepTYPE_INT), LumoZepOK) << name;
        ASSERT_EQ(LumoZepPropCreate("NoParseExtensions", LumoZepTYPE_STRING), LumoZepOK);
        ResetProperties();
        instance = this;
    }
    void TearDown() override { log_.reset(); }
    // The monitor's defaults.
    static void ResetProperties()
    {
        LumoZepPropSetValue("OutputResult", 0);
        LumoZepPropSetValue("RelativeRedirects", 0);
        LumoZepPropSetValue("ForceHTMLParse", 3);
        LumoZepPropSetValue("RFCPOST", 0);
        LumoZepPropSetValue("AddRoute", 0);
        LumoZepPropSetValue("NoParseExtensions", "gif,jpeg,jpg,png,mpg,mpeg,xpm,bmp,avi,img");
    }
    const std::string &home() const { return log_->Home(); }
    // Everything logged since the last call.
    std::string TakeLog() { return log_->Take(); }
    inline static CoreEnvironment *instance = nullptr;

private:
    std::unique_ptr<testsupport::CapturedLog> log_;
};

// A peer on 127.0.0.1 that accepts one connection, reads the request (up
// to the end of its header and the Content-length body, or up to the
// client's close), sends `reply`, then closes or, with hold, waits for the
// client to close first. Every wait is bounded.
class LoopbackPeer {
public:
    LoopbackPeer() { listener_ = testsupport::ListenLoopback(4, &port_); }
    ~LoopbackPeer()
    {
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int port() const { return port_; }

    // Serves one connection with `reply`. untilClose: read the request up
    // to the client's close (request tests); else up to its end.
    void Serve(std::string reply, bool hold, bool untilClose = false)
    {
        thread_ = std::thread([this, reply = std::move(reply), hold, untilClose] {
            const int fd = Accept();
            if (fd < 0)
                return;
            request_ = ReadRequest(fd, untilClose);
            size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            if (hold)
                WaitForClose(fd);
            close(fd);
        });
    }
    // The bytes the client sent; valid after Join.
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    const std::string &request() const { return request_; }

private:
    static constexpr int kWaitMs = 10000;

    int Accept()
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1)
            return -1;
        return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    static bool Readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kWaitMs) == 1;
    }
    static std::string ReadRequest(int fd, bool untilClose)
    {
        std::string in;
        char buffer[4096];
        for (;;) {
            if (!untilClose) {
                const size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t length = BodyLength(in.substr(0, end));
                    if (in.size() >= end + 4 + length)
                        return in;
                }
            }
            if (!Readable(fd))
                return in;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return in;
            in.append(buffer, static_cast<size_t>(n));
        }
    }
    static size_t BodyLength(const std::string &head)
    {
        const size_t at = head.find("Content-length: ");
        return at == std::string::npos ? 0 : static_cast<size_t>(atol(head.c_str() + at + 16));
    }
    static void WaitForClose(int fd)
    {
        char buffer[4096];
        while (Readable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

// A poll's handle with a real query node (HTTPS layout) and one page of it.
class PageFixture {
public:
    explicit PageFixture(const std::vector<std::string> &tokens = {})
    {
        const int firstNvp = 48;
        query_ = init_query_node(firstNvp + static_cast<int>(tokens.size()), &QUERY_LAYOUT_HTTPS);
        EXPECT_NE(query_, nullptr);
        for (size_t i = 0; i < tokens.size(); ++i)
            EXPECT_EQ(query_node_set(query_, query_node_nvp_slot(query_, static_cast<int>(i)), tokens[i].c_str()), 0);
        Set(QUERY_SLOT_HOST, "127.0.0.1");
        Set(QUERY_SLOT_PROFILE, "profileA");
        Set(QUERY_SLOT_DATALOG_PATH, "/datalog/profileA/1");
        Set(HTTP_SLOT_PROXY, "false");
        handle_.query = query_;
        page_ = AllocFetchPage(&handle_);
        EXPECT_NE(page_, nullptr);
        page_->mainPage = 1;
    }
    ~PageFixture()
    {
        FreeFetchPage(page_);
        if (handle_.regexps != nullptr)
            regexpCollectionDestroy(&handle_.regexps);
        free_query_node(query_);
    }
    PageFixture(const PageFixture &) = delete;
    PageFixture &operator=(const PageFixture &) = delete;

    void Set(int slot, const char *text) { EXPECT_EQ(query_node_set(query_, slot, text), 0) << slot; }
    void SetUrl(const std::string &url)
    {
        free(page_->url);
        page_->url = strdup(url.c_str());
    }
    PageBlock *page() { return page_; }
    FetchPageHandle *handle() { return &handle_; }
    QueryNode *query() { return query_; }

    // The value of the page's first metric named `name`, or null.
    const PageMetric *Metric(const char *name) const
    {
        for (void *item = ListFirst(page_->metrics); item != nullptr; item = ListNext(item)) {
            const PageMetric *metric = static_cast<const PageMetric *>(item);
            if (strcmp(metric->name, name) == 0)
                return metric;
        }
        return nullptr;
    }

private:
    QueryNode *query_ = nullptr;
    FetchPageHandle handle_{};
    PageBlock *page_ = nullptr;
};

// A TCP connection to the peer through the socket library.
class Connection {
public:
    Connection(int port, double timeout = 3.0)
    {
        memset(&sock_, 0, sizeof sock_);
        opened_ = TCPsocketOpen(&sock_, "127.0.0.1", port, timeout, nullptr, nullptr, nullptr) == 0;
        EXPECT_TRUE(opened_) << strerror(errno);
    }
    ~Connection()
    {
        if (sock_.fd > 0)
            TCPsocketClose(&sock_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    TCPsocket *sock() { return &sock_; }
    void Close()
    {
        if (sock_.fd > 0)
            TCPsocketClose(&sock_);
    }

private:
    TCPsocket sock_;
    bool opened_ = false;
};

} // namespace readertest

#endif
