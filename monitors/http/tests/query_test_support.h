// Shared pieces of the HTTP monitor's query, pool, fetch and program tests:
// a private install directory and core library per test program with the
// log in a file, the monitor's properties, and queries built from fields.
#ifndef LUMO_HTTP_QUERY_TEST_SUPPORT_H
#define LUMO_HTTP_QUERY_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "HttpBuild.h"
#include "HttpPage.h"
#include "HttpQuery.h"
#include "HttpSsl.h"
#include "LumoSocket.h"
#include "LumoZep.h"
#include "PropertyTable.h"
#include "QueryNode.h"

namespace querytest {

namespace fs = std::filesystem;

// TARNHOME, the core library, every property the monitor reads and a log
// file at debug level, once per test program. With `ssl` the SSL context is
// made too.
class CoreEnvironment : public ::testing::Environment {
public:
    explicit CoreEnvironment(bool ssl = false) : ssl_(ssl) {}
    void SetUp() override
    {
        log_ = std::make_unique<testsupport::CapturedLog>("httpquery", "http tests");
        ASSERT_TRUE(log_->ok());
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        ASSERT_EQ(definePropertyTable(frameworkPropertyTable), 0);
        ASSERT_EQ(defineSslProperties(), 0);
        ASSERT_EQ(outputDefine(), 0);
        ASSERT_EQ(definePropertyTable(httpPropertyTable()), 0);
        const PropertyTableRow addRoute[] = {{"AddRoute", 1, "0", nullptr, nullptr, 0, nullptr},
                                             {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr}};
        ASSERT_EQ(definePropertyTable(addRoute), 0);
        ASSERT_EQ(socketSupportInit(), 0);
        if (ssl_) {
            ASSERT_EQ(initialiseSslSupport(), 0);
        }
        instance = this;
    }
    void TearDown() override
    {
        if (ssl_)
            cleanupSslSupport();
        socketSupportTerm();
        log_.reset();
    }
    // Everything logged so far.
    std::string Log() { return log_->All(); }
    const std::string &Home() const { return log_->Home(); }
    inline static CoreEnvironment *instance = nullptr;

private:
    bool ssl_;
    std::unique_ptr<testsupport::CapturedLog> log_;
};

// The fields of one test, by name; the tokens follow the build in force.
struct QueryFields {
    std::string host = "127.0.0.1";
    std::string page = "/";
    std::string port = "80";
    std::string local;
    std::string timeout = "5";
    std::string poll = "600";
    std::string retests = "0";
    std::string retestInterval = "0";
    std::string command = "GET";
    std::string form;
    std::string authType, domain, user, password;
    std::string sslCertificate, sslKey, sslKeyPassword; // HTTPS build only
    std::string extra;
    std::string proxyCache = "false";
    std::string proxy = "false";
    std::string proxyServer, proxyPort, proxyAuthType, proxyDomain, proxyUser, proxyPassword;
    std::vector<std::string> nameValues;

    std::vector<std::string> Tokens() const
    {
        std::vector<std::string> t = {host, page, port, local, timeout, poll, retests, retestInterval,
                                      command, form, authType, domain, user, password};
        if (httpBuild()->sslTokens)
            t.insert(t.end(), {sslCertificate, sslKey, sslKeyPassword});
        t.insert(t.end(), {extra, proxyCache, proxy, proxyServer, proxyPort, proxyAuthType, proxyDomain,
                           proxyUser, proxyPassword});
        t.insert(t.end(), nameValues.begin(), nameValues.end());
        return t;
    }
};

// The query text as the profile reader writes it.
inline std::string QueryText(const std::vector<std::string> &tokens)
{
    std::string text;
    for (const std::string &token : tokens) {
        if (!text.empty())
            text += ' ';
        text += '"';
        for (char c : token) {
            if (c == '"' || c == '^')
                text += '^';
            text += c;
        }
        text += '"';
    }
    return text;
}

// A node as the profile reader makes it for `tokens` (room for `tokens`
// plus `extraRoom` name-value slots fewer or more), with the query text set.
struct NodeDeleter {
    void operator()(QueryNode *node) const { free_query_node(node); }
};
using NodePtr = std::unique_ptr<QueryNode, NodeDeleter>;

inline NodePtr MakeNode(const std::vector<std::string> &tokens, int roomAdjust = 0)
{
    const int tally = int(tokens.size()) + 2 + QUERY_TALLY_BASE + roomAdjust;
    NodePtr node(init_query_node(tally, httpBuild()->layout));
    if (node == nullptr)
        return node;
    query_node_set(node.get(), QUERY_SLOT_QUERY, QueryText(tokens).c_str());
    query_node_set(node.get(), QUERY_SLOT_FILE, "test.xml");
    query_node_set(node.get(), QUERY_SLOT_LINE, "1");
    query_node_set(node.get(), QUERY_SLOT_PROFILE, "hc");
    return node;
}

inline std::string Slot(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? text : "<null>";
}

} // namespace querytest

#endif
