/*
 * Reading the ICMP monitor's profiles and checking its query lines.
 *
 * Profile layout (monitor type "icmp"):
 *   <icmp>
 *     <icmpelement active="..." datalogpath="...">
 *       <icmpfields> one child per token, in document order;
 *                    <description> is the entry's description, not a token;
 *                    an empty <regexp>, <username>, <password> or <extra>
 *                    still gives the empty token </icmpfields>
 *       <parameterelement type="form|head" name=".." value=".."/>
 *       <discretevalueclassification ...> service-level rules </...>
 *       <defaultdvcstatus>...</defaultdvcstatus>
 *     </icmpelement>
 *   </icmp>
 * plus the profile's <contact> block.
 *
 * The query (entry text, or the one-shot query line) is 11 quoted tokens:
 * host, availability timeout, number packets, packets interval, packet size,
 * type of service, packet retries, poll interval, failure retests, failure
 * retest interval, extra. Each token is checked and, when out of range,
 * replaced as described at parseIcmpEntry. Every message about an entry
 * names its configuration file and the line of its element in that file.
 */
#ifndef LUMO_ICMP_PROFILE_H
#define LUMO_ICMP_PROFILE_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "IcmpHost.h"

#define ICMP_QUERY_TOKENS 11
#define ICMP_TOKEN_MAX 256         /* bytes of one query token */
#define ICMP_ENTRY_TEXT_MAX 16383  /* characters of an entry's tokens */
#define ICMP_XML_TEXT_MAX 65535    /* characters of the rebuilt element text */
#define ICMP_PROFILE_TEXT_MAX 4095 /* description, oidgroup name, datalog path */
#define ICMP_MAX_TIMEOUT 60        /* seconds: the longest availability timeout an entry may ask for */
#define ICMP_MAX_POLL_INTERVAL 604800 /* seconds (a week): the longest poll interval an entry may ask for */

/* Owned host entries of one configuration file, in entry order. */
struct IcmpQueryDeleter {
    void operator()(icmpQuery *query) const { freeQuery(query); }
};
using IcmpQueryPtr = std::unique_ptr<icmpQuery, IcmpQueryDeleter>;
using IcmpHostList = std::vector<IcmpQueryPtr>;

/* The start-up values the query checks use: MinPoll (60) and MaxPacketSize
 * (64). */
struct IcmpLimits {
    int minPoll = 60;
    int maxPacketSize = 64;
};
IcmpLimits &icmpLimits();

/* Where an entry stands, for messages that name no place of their own:
 * " (entry at line %d of configuration file %s)" with its fileLine and
 * configFile; "" for the one-shot query. */
std::string icmpEntryPlace(const icmpQuery *query);

/*
 * readProfileQueries - reads the contact block and every active icmpelement
 * of the profile in `file` (open, at its start; the caller closes it) into
 * *hosts. The identifier checksum counts the text of the elements named in
 * IdentifierChecksumFields (identifierChecksumFields, PropertyTable.h).
 * Returns 0; -1 after an XML error (Warning "Failed to parse profile's
 * monitor details"): a file with an error contributes no host.
 */
int readProfileQueries(FILE *file, const char *profile, const char *path, IcmpHostList *hosts);

/*
 * parseIcmpEntry - splits query->entryText into its 11 tokens and fills the
 * entry's settings, with defaults and range corrections (warnings name the
 * entry's line and configuration file). Allocates the ping list.
 * Returns 0, or -1 for a wrong token count or an empty host (the caller
 * drops the entry).
 */
int parseIcmpEntry(icmpQuery *query);

#endif
