// Port lookup table: "proto:ranges<TAB>name" lines into two 65536-slot arrays.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "LumoZepMsg.h"
#include "enrich_log.h"
#include "lookup_file.h"
#include "lookup_tables.h"

namespace {

// Reads a decimal number at *p; false when there is none. Values beyond
// 65535 stay above it (saturated) so the range check sees them.
bool read_number(const char *&p, long &out)
{
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    out = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Growth stops once the value passes 65536, so "99999999" stays at 99999 and a long row of
        // digits cannot overflow. The digits are still consumed, leaving p behind the whole
        // number.
        if (out <= 65536)
            out = out * 10 + (*p - '0');
        ++p;
    }
    return true;
}

void skip_blanks(const char *&p)
{
    while (*p == ' ')
        ++p;
}

// One line's ranges into the table; a line with any error adds nothing
// (false).
// `file` and `number` say where the line is, in every complaint about it.
bool port_lookup_processline(port_lookup_root *root, const char *protocol, const char *ranges, const char *name,
                             const LookupFile &file, int number)
{
    // Each format passed here must hold exactly one %s, since text is its only argument.
    auto complain = [&](int level, const char *format, const char *text) {
        lookup_log_line(level, file, number, format, text);
    };
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - port_lookup_processline - range: %s name %s", ranges, name);
    // The line's ranges are kept as they are read, not as 65536 flags, so a
    // line costs what it names.
    std::vector<std::pair<long, long>> marked;
    const char *p = ranges;
    while (*p != '\0') {
        long first = 0, last = 0;
        // An open start means port 1, not 0. The dash is left in place for the range branch below,
        // so "-80" becomes 1-80 and a lone "-" becomes 1-65535.
        if (*p == '-') {
            first = 1;
        } else if (!read_number(p, first)) {
            complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - invalid line: %s", ranges);
            return false;
        } else if (first > 65535) {
            complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - port out of range 0-65535 only have: %s", ranges);
            return false;
        }
        skip_blanks(p);
        if (*p == '\0' || *p == ',') {
            last = first;
        } else if (*p == '-') {
            ++p;
            // An open end runs to the last port: "1024-" becomes 1024-65535. Blanks are accepted
            // before the dash but not after it, so "10 -20" is read while "10- 20" rejects the
            // line.
            if (*p == '\0' || *p == ',') {
                last = 65535;
            } else if (!read_number(p, last)) {
                complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - invalid line: %s", ranges);
                return false;
            } else if (last < 1 || last > 65535) {
                complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - port out of range 0-65535 only have: %s", ranges);
                return false;
            }
        } else {
            complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - port out of range 1- 65535 only: %s", ranges);
            return false;
        }
        // A range written backwards, such as 90-80, is dropped without a message; the line's other
        // ranges still count.
        if (first <= last)
            marked.emplace_back(first, last);
        skip_blanks(p);
        // A comma may end the list, as in "80,", but an empty item as in "80,,90" fails at the
        // next read_number.
        if (*p == ',') {
            ++p;
        } else if (*p != '\0') {
            complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - port out of range 1- 65535 only: %s", ranges);
            return false;
        }
    }
    // Reached when the text after the colon is empty or held only backward ranges.
    if (marked.empty()) {
        complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - no ports specified on line: %s", ranges);
        return false;
    }
    // A port named twice on the line: ranges that overlap once sorted.
    std::vector<std::pair<long, long>> sorted = marked;
    // Sorting by first port brings an overlap next to its neighbour: "85,80-90" becomes 80-90, 85,
    // and 85 <= 90 gives the warning. It is only a warning, given once per line, and the ports are
    // still entered.
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first <= sorted[i - 1].second) {
            complain(LumoZepMSG_WARNING, "ENRICHMENT - port_lookup_processline - duplicate ports specified: %s", ranges);
            break;
        } else if (sorted[i].second < sorted[i - 1].second) {
            sorted[i].second = sorted[i - 1].second;
        }
    const char **slots = nullptr;
    // The comparison is exact, so "TCP" or "tcp " counts as an unknown protocol.
    if (std::strcmp(protocol, "tcp") == 0) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - port_lookup_processline - adding %s to TCP ports", name);
        slots = root->tcp_ports;
    } else if (std::strcmp(protocol, "udp") == 0) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - port_lookup_processline - adding %s to UDP ports", name);
        slots = root->udp_ports;
    } else {
        complain(LumoZepMSG_ERROR, "ENRICHMENT - port_lookup_processline - unknown protocol %s", protocol);
        return false;
    }
    // Every rejection has returned by now, which is what keeps a bad line from being entered in
    // part. The slots take the pointer, not a copy, so name must live as long as the table; a
    // later line replaces the name of a port that an earlier one set.
    for (const auto &[first, last] : marked)
        for (long port = first; port <= last; ++port)
            slots[port] = name;
    return true;
}

} // namespace

// Returns 0 for a table that can be used, even one without entries, and 1 when the root is null,
// the file cannot be read or memory for the names runs out. Single bad lines are logged and do not
// fail the load.
extern "C" int initialise_port_lookup_from_file(port_lookup_root *root, const char *file_name)
{
    if (root == nullptr)
        return 1;
    // This overwrites whatever pointers the root held without freeing them, so a loaded table has
    // to go through finalise_port_lookup before it is loaded again.
    std::memset(root, 0, sizeof *root);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_port_lookup_from_file - lookup file %s",
         file_name ? file_name : "(null)");
    LookupFile file;
    if (!lookup_read_file(file_name, "ENRICHMENT - initialise_port_lookup_from_file", file))
        return 1;
    const std::vector<LookupLine> &lines = file.lines;
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_port_lookup_from_file - number of lines %ld", long(lines.size()));
    if (lines.empty()) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_port_lookup_from_file - empty file");
        lookup_report_no_entries(file, "ENRICHMENT - initialise_port_lookup_from_file", 0);
        return 0;
    }
    // One name slot per line, zeroed, so that skipped lines leave a null that finalise_port_lookup
    // can pass to free.
    root->names = static_cast<char **>(std::calloc(lines.size(), sizeof(char *)));
    if (root->names == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "ENRICHMENT - initialise_port_lookup_from_file - unable to allocate port root");
        return 1;
    }
    root->num_names = long(lines.size());
    long entries = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i].text;
        // The first colon must come before the first tab; one found only in the name does not
        // count. In "tcp:80,443<TAB>web" the colon is at 3 and the tab at 10, so the ranges are
        // the 6 characters from position 4.
        size_t colon = line.find(':'), tab = line.find('\t');
        if (colon == std::string::npos || tab == std::string::npos || colon > tab) {
            lookup_log_line(LumoZepMSG_WARNING, file, lines[i].number,
                            "ENRICHMENT - initialise_port_lookup_from_file - bad line %s", line.c_str());
            continue;
        }
        std::string protocol = line.substr(0, colon), ranges = line.substr(colon + 1, tab - colon - 1);
        // The name is copied because the port slots point to it after `file` is gone. It stays in
        // names even if the line is then rejected, and is freed with the rest.
        root->names[i] = strdup(line.c_str() + tab + 1);
        if (root->names[i] == nullptr)
            continue;
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_port_lookup_from_file - name %s protocol %s range %s",
             root->names[i], protocol.c_str(), ranges.c_str());
        if (port_lookup_processline(root, protocol.c_str(), ranges.c_str(), root->names[i], file, lines[i].number))
            ++entries;
    }
    lookup_report_no_entries(file, "ENRICHMENT - initialise_port_lookup_from_file", entries);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_port_lookup_from_file - done");
    return 0;
}

// Gives null for a port without a name as well as for an unsupported protocol. The name belongs to
// the table, so it is valid only until finalise_port_lookup.
extern "C" const char *lookup_port(port_lookup_root *root, const char *protocol, uint16_t port)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - port_lookup_root Protocol %s Port %d", protocol ? protocol : "(null)",
         int(port));
    if (root == nullptr || protocol == nullptr)
        return nullptr;
    if (std::strcmp(protocol, "tcp") == 0)
        return root->tcp_ports[port];
    if (std::strcmp(protocol, "udp") == 0)
        return root->udp_ports[port];
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - port_lookup_root - only supports tcp/udp protocol %s", protocol);
    return nullptr;
}

extern "C" const char *lookup_port_text(port_lookup_root *root, const char *protocol, const char *port)
{
    if (port == nullptr)
        return nullptr;
    const char *p = port;
    while (*p == ' ' || *p == '\t')
        ++p;
    long value = 0;
    // A port outside 0..65535 has no name: never the name of port mod 65536.
    if (!read_number(p, value) || value > 65535)
        return nullptr;
    // The check above makes this narrowing exact. Reading stopped at the first non-digit, so "443
    // " looks up 443.
    return lookup_port(root, protocol, uint16_t(value));
}

extern "C" void finalise_port_lookup(port_lookup_root *root)
{
    if (root == nullptr)
        return;
    // The names are freed through this array and not through the port slots, since one name can
    // fill many slots and would be freed repeatedly.
    for (long i = 0; i < root->num_names; ++i)
        std::free(root->names[i]);
    std::free(root->names);
    // Clearing the root removes the dangling slot pointers, so later lookups give null and a
    // second call frees nothing.
    std::memset(root, 0, sizeof *root);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalise_port_lookup - done");
}
