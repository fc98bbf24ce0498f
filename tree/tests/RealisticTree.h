// A result tree shaped as a monitor builds it: an "event" root without
// properties and a "data" child with about sixty text properties.
#ifndef LUMO_REALISTICTREE_H
#define LUMO_REALISTICTREE_H

#include "Quill.h"

#include <string>
#include <utility>
#include <vector>

// Returns the name and value pairs in the order makeRealisticTree inserts them. The round-trip
// test derives its expected property order from this list, so the sequence matters. Names must
// stay unique, because that test compares the number of properties read back with the size of the
// list, and it also requires at least 55 entries.
inline std::vector<std::pair<std::string, std::string>> realisticElements()
{
    std::vector<std::pair<std::string, std::string>> e = {
        {"type", "http"}, {"datalog", "1"}, {"datalogFormat", "xml"},
        {"datalogNames", "host,port,totalTime"}, {"datalogNameFormat", "%Y%m%d"},
        {"host", "www.example.test"}, {"port", "443"}, {"profile", "webcheck"},
        {"element", "homepage"}, {"description", "Home page of the shop"},
        {"url", "https://www.example.test/index.html?lang=en&ref=monitor"},
        {"timestamp", "1702761600"}, {"localTime", "Sat Dec 16 22:40:00 2023"},
        {"timeZone", "Europe/Berlin"}, {"pollInterval", "300"}, {"timeout", "30"},
        {"lookupTime", "0.004213"}, {"connectTime", "0.012877"}, {"sslTime", "0.054310"},
        {"responseTime", "0.120551"}, {"downloadTime", "0.033120"}, {"totalTime", "0.225071"},
        {"bytesTransferred", "48213"}, {"pageCount", "7"}, {"statusCode", "200"},
        {"statusText", "OK"}, {"serviceLevel", "1"}, {"resultString", "Service level GOOD"},
        {"serverHeader", "nginx"}, {"contentType", "text/html; charset=utf-8"},
        {"contentLength", "48213"}, {"certificateSubject", "CN=www.example.test,O=Example"},
        {"certificateIssuer", "CN=Example CA,O=Example"}, {"certificateExpiry", "2024-06-30"},
        {"certificateDaysLeft", "197"}, {"cipher", "TLS_AES_256_GCM_SHA384"},
        {"protocol", "TLSv1.3"}, {"redirects", "1"}, {"finalUrl", "https://www.example.test/en/"},
        {"regexpMatched", "1"}, {"regexpName", "welcome"}, {"retests", "0"},
        {"failures", "0"}, {"previousServiceLevel", "1"}, {"previousTotalTime", "0.231102"},
        {"previousStatusCode", "200"}, {"checksum", "a41c9e0f"}, {"monitorHost", "probe-01"},
        {"monitorVersion", "1.0"}, {"proxyHost", ""}, {"proxyPort", "0"},
        {"authType", "none"}, {"cookies", "3"}, {"formFields", "0"},
        {"savedPage", "/opt/tarnwell/var/pages/homepage.html"}, {"transaction", "0"},
        {"_internalId", "42"}, {"_queueTime", "1702761600.231"}, {"location", "Frankfurt rack 3"},
        {"customer", "Example Shop GmbH"},
    };
    return e;
}

// Caller destroys the result.
inline QUILLHANDLE makeRealisticTree()
{
    // The tests look the child up by the path "data" and expect "event" as the root type, so both
    // names are part of what they rely on.
    QUILLHANDLE event = Quill_create("event");
    QUILLHANDLE data = Quill_create("data");
    // The temporary vector lives until the loop ends, so each c_str() pointer is valid during its
    // call. Every value is stored as text, even those that look like numbers, which lets the tests
    // compare them as strings after a round trip.
    for (const auto &[name, value] : realisticElements())
        Quill_setProperty(data, name.c_str(), value.c_str(), STRING_TYPE);
    // Once attached, the data node goes with its parent, so destroying the event is enough.
    Quill_addQuill(event, data);
    return event;
}

#endif
