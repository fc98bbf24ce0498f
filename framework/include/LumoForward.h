/*
 * Result forwarding: every poll of every monitor ends here.
 *
 * A monitor's test starts its result with init_elements (the test's identity
 * and settings as elements), adds its measurements and hands the list to
 * forward_elements, which adds what the framework knows (this host, the time,
 * contact details, the service level from the test's rules, failure
 * counting, previous values, service-level history), turns the list into an
 * event tree ("event" with one child "data") and queues its serialised bytes
 * for the bridge (LumoBridgeLink.h). In transaction mode the same call writes
 * the result lines and ends the process.
 *
 * Element names added here (all values are texts): profile, datalogpath,
 * host, hostIP, hostName, timeout, pollInterval, description,
 * failureRetests, failureRetestInterval, regexp<name>, identchecksum,
 * startTimePoll (init_elements); monitorHost, monitorDNSDomain,
 * monitorNISDomain, monitorDomain, timeStamp, time, extra, profileUsername,
 * profileIdentifier, profileCompany, profileTelephone, profilePager,
 * profileNotification, profileEmail, profileMobile, serviceLevel,
 * resultString, consecutiveFailures, _nolog_, previous<name>,
 * lastServiceLevelCounter, lastServiceLevel, serviceLevelCounter
 * (forward_elements). A test may set `inEvent`: forward_elements removes it;
 * absent or "0" lets the framework compute serviceLevel and resultString,
 * any other value leaves them to the test.
 *
 * Threads: runs on the connection thread of the poll. A node's slots 13, 14,
 * 17 and 18 are written only by the one connection thread that runs the
 * node. Element-list operations take the list processing mutex.
 */
#ifndef LUMO_FORWARD_H
#define LUMO_FORWARD_H

#include "ElementList.h"
#include "List.h"
#include "Quill.h"
#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest element name built from a prefix ("previous") and a name. */
#define FORWARD_NAME_MAX 255

/*
 * The PreviousFields list read at start-up by the previous-fields module
 * (previousFieldsInit): the names, each enclosed in "<" and ">", and the
 * number of entries (0: nothing is kept). Defined by forwarding; the text
 * is a malloc'd copy owned here. previousFieldsSet replaces both (a null or
 * "NONE" text empties the list) and returns 0, or -1 when memory runs out
 * (the list is then empty). previousFieldsClear frees the text.
 */
extern char *previousFieldsText;
extern int previousFieldsCount;
int previousFieldsSet(const char *text);
void previousFieldsClear(void);

/*
 * The previous-fields property module (PropertyTable.h):
 *   previousFieldsDefine  makes PreviousFields (STRING, "NONE", option
 *                         "-previousfields"); 0 or the table's code (7, 8, 9)
 *   previousFieldsInit    reads PreviousFields into previousFieldsText and
 *                         previousFieldsCount ("NONE": no entries); 0, or 1
 *                         when it cannot be read, has no value or memory
 *                         runs out
 *   previousFieldsTerm    frees the list; 0
 */
int previousFieldsDefine(void);
int previousFieldsInit(void);
int previousFieldsTerm(void);

/*
 * Transaction mode: forwarding reads the start-up's `transactionMode` (the
 * Transx value, 1 = one-shot test) and hands the result to the
 * transaction-mode writer `transx_element(list_pairs *pairs, int count)`.
 * Both are bound weakly: while they are not linked in, forwarding runs in
 * normal mode.
 */

/*
 * init_elements - creates a new element list in *list and adds the test's
 * identity and settings from `node` (see above; FullHostInfo adds hostIP or
 * hostName; lookup failures only log). `ignored` is not used. A null node
 * leaves the list empty.
 * Returns 0; -1 when the list cannot be made (Error "Failed to allocate
 * memory for internal list", status event "Out of memory." severity 4) or
 * the time cannot be read; on -1 *list is null (nothing to free).
 */
int init_elements(List *list, int ignored, QueryNode *node);

/*
 * forward_elements - enriches the list in *list and queues it as an event
 * into the monitor's queue (qID). Failures drop the event with an Error
 * line. The list stays the caller's (it frees it afterwards); the event tree
 * and its bytes are freed here. In transaction mode the elements are written
 * through transx_element and the process ends with status 0.
 */
void forward_elements(List *list, QueryNode *node);

/*
 * elements_to_event - a new tree "event" with one child "data" holding type
 * (the monitor's type name, bridgeLinkTypeName), datalog, datalogFormat,
 * datalogNames, datalogNameFormat and one string property per element,
 * named as the element. Elements are logged at Debug level unless their name begins with
 * "_"; values of elements whose names suggest secrets (password, passwd,
 * secret, token, auth, cookie, community, credential, key) are logged by
 * length only. Null when a node cannot be made. The caller destroys the tree
 * (Quill_destroy).
 */
QUILLHANDLE elements_to_event(List list);

/*
 * store_previous_elements - a new list in *history with a copy of every
 * element of *list whose name is in PreviousFields (walked under the list
 * processing mutex). Returns 0 (also with an empty PreviousFields: the
 * history is then empty), or -1 when memory runs out (Error, status event
 * "Out of memory."; *history may hold what was copied so far).
 */
int store_previous_elements(List *list, List *history);

/*
 * add_previous_elements - adds every pair of `history` to *list as prefix +
 * name (cut to 255 characters), replacing elements of that name.
 * Returns 0, or -1 when memory runs out (Error "Failed to add history
 * element for list", status event "Out of memory." severity 4).
 */
int add_previous_elements(List history, List *list, const char *prefix);

/*
 * consecutive_failures - counts failed polls in the node (slot 18):
 * failed: count + 1 (1 after -1), consecutiveFailures = count; a count above
 * the failure retests (slot 23) forwards the poll and restarts the count
 * at 0, otherwise `_nolog_` = "" marks it as a retest.
 * not failed: consecutiveFailures = "0" when a count was running; count -1.
 */
void consecutive_failures(QueryNode *node, int failed, List *list);

/*
 * service_level_history - keeps the last service level (*last, slot 13) and
 * the number of polls in a row with that level (*counter, slot 14), both
 * malloc'd texts owned by the node.
 *   current     this poll's level text
 *   lastOut     receives a copy of the previous level, or null on the first
 *               poll (caller frees)
 *   counterOut  receives a copy of the new counter, or null (caller frees)
 * The counter starts at "1", grows while the level stays, and goes back to
 * "1" when it changes or would pass 2147483646.
 */
void service_level_history(char **last, char **counter, const char *current,
                           char **lastOut, char **counterOut);

#ifdef __cplusplus
}
#endif
#endif
