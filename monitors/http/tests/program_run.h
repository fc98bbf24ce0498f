// One-shot transaction-mode runs of pqa_m_http and pqa_m_https for the
// program tests: a test's fields in query-line order, the service-level rule
// every run is given, and the run itself (tests/support's runner).
#ifndef LUMO_HTTP_PROGRAM_RUN_H
#define LUMO_HTTP_PROGRAM_RUN_H

#include "TransactionRun.h"

#include <string>
#include <vector>

namespace httprun {

using Result = testsupport::TransactionResult;

// The fields of one test by name; Line() lays them out for a program (the
// HTTPS program reads three certificate fields more).
struct Query {
    std::string host = "127.0.0.1", page = "/index.html", port = "80", local, timeout = "5", poll = "60";
    std::string retests = "0", retestInterval = "0", command = "GET", form, authType, domain, user, password;
    std::string sslCertificate, sslKey, sslKeyPassword, extra;
    std::string proxyCache = "false", proxy = "false", proxyServer, proxyPort, proxyAuthType, proxyDomain;
    std::string proxyUser, proxyPassword;
    std::vector<std::string> nameValues;

    std::string Line(bool https) const
    {
        std::vector<std::string> t = {host,           page,    port, local,    timeout, poll, retests,
                                      retestInterval, command, form, authType, domain,  user, password};
        if (https)
            t.insert(t.end(), {sslCertificate, sslKey, sslKeyPassword});
        t.insert(t.end(), {extra, proxyCache, proxy, proxyServer, proxyPort, proxyAuthType, proxyDomain, proxyUser,
                           proxyPassword});
        t.insert(t.end(), nameValues.begin(), nameValues.end());
        return testsupport::QueryLine(t);
    }
};

// A service-level rule line: FAILED when "status" is not 200.
inline const std::string kRules =
    "status\x1cNot answered with 200\x1c!=\x1c" "200\x1cINTEGER\x1c" "FAILED\x1c" "1\x1d\n";

// Runs `request.program` once in folder `base` with -transx, the query line
// (the HTTPS layout when the program is pqa_m_https) and the rule line.
inline Result Run(const std::string &base, const Query &test, testsupport::TransactionRequest request,
                  bool https = false)
{
    request.input = test.Line(https) + kRules;
    return testsupport::RunTransaction(base, request);
}

// A daemon-mode profile with one test of the local nginx's /index.html,
// polled every second, with a password and an Authorization header that must
// never reach an output; `moreParameters` adds parameter elements.
inline std::string NginxProfile(int webPort, const std::string &moreParameters = std::string())
{
    return "<?xml version=\"1.0\"?>\n<profile>\n <contact><username>ops</username></contact>\n <http>\n"
           "  <httpelement datalogpath=\"web/index\" useproxy=\"false\">\n"
           "   <httpfields><description>local nginx</description><server>127.0.0.1</server>"
           "<page>/index.html</page><port>" +
           std::to_string(webPort) +
           "</port><localip></localip><timeout>5</timeout><pollinterval>1</pollinterval>"
           "<retests>0</retests><retestinterval>0</retestinterval><command>GET</command><formname></formname>"
           "<authentication_type></authentication_type><domain></domain><username>alice</username>"
           "<password>pw-in-profile</password><extra></extra></httpfields>\n"
           "   <proxydetails nocache=\"false\"><server></server><port></port><auth></auth><domain></domain>"
           "<user></user><password></password></proxydetails>\n"
           "   <parameterelement type=\"head\" name=\"Authorization\" value=\"Basic c2VjcmV0\"/>\n" +
           moreParameters + "  </httpelement>\n </http>\n</profile>\n";
}

} // namespace httprun

#endif
