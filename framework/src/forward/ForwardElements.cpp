// forward_elements: adds what the framework knows to a poll's result and
// queues it as an event for the bridge (or, in transaction mode, writes it).
#include "LumoForward.h"
#include "ForwardInternal.h"
#include "LumoBridgeLink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Dvc.h"
#include "LumoSAF.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "QuillSerial.h"

// Bound weakly: the start-up's transaction-mode switch and the transaction
// mode's result writer. Without them forwarding runs in normal mode.
extern "C" {
// With no definition linked in, a weak symbol has a null address, so both names must be tested for
// null before they are read or called.
extern int transactionMode __attribute__((weak));
int transx_element(list_pairs *pairs, int count) __attribute__((weak));
}

namespace lumo::forward {

bool InTransactionMode()
{
    // The address test has to come first: reading an undefined weak variable would go through a
    // null address. A value other than 1 counts as normal mode.
    return &transactionMode != nullptr && transactionMode == 1;
}

} // namespace lumo::forward

namespace {

using lumo::forward::InTransactionMode;

// Indexed in step with node->contact->field in AddContactDetails, so the order here decides which
// contact value gets which element name.
const char *const kContactNames[QUERY_CONTACT_FIELDS] = {
    "profileUsername", "profileIdentifier",   "profileCompany", "profileTelephone",
    "profilePager",    "profileNotification", "profileEmail",   "profileMobile"};

// The local time in the 24-character ctime form, made with localtime_r
// (never a shared static buffer) and fixed English names.
std::string CtimeText(time_t now)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local {};
    // An empty result tells AddTime to leave out "timeStamp"; the numeric "time" element is still
    // added.
    if (localtime_r(&now, &local) == nullptr)
        return std::string();
    char text[64];
    // The day is padded to three columns, which keeps the length fixed: "Wed Jan  3 04:05:06 2024"
    // is 24 characters. Unlike ctime, no newline is appended.
    snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[local.tm_wday % 7],
             kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             1900 + local.tm_year);
    return text;
}

// Adds whichever names of the monitoring machine can be found. A missing one just leaves its
// element out, and no failure is passed back to forward_elements.
void AddMonitorIdentity(List *list)
{
    char *host = nullptr;
    char *dns = nullptr;
    char *nis = nullptr;
    if (getHostDomainNames(&host, &dns, &nis) == 0) {
        if (host != nullptr)
            list_pairs_add(list, "monitorHost", host, 1);
        if (dns != nullptr)
            list_pairs_add(list, "monitorDNSDomain", dns, 1);
        if (nis != nullptr)
            list_pairs_add(list, "monitorNISDomain", nis, 1);
    }
    // Freed outside the success branch so that strings set before a failing return are released
    // too; free accepts the ones still null.
    free(host);
    free(dns);
    free(nis);
    char *domain = nullptr;
    if (LumoZepPropGetValue("Domain", &domain) == LumoZepOK && domain != nullptr && domain[0] != '\0')
        list_pairs_add(list, "monitorDomain", domain, 1);
    free(domain);
}

void AddTime(List *list)
{
    // One clock reading serves both elements, so "timeStamp" and "time" describe the same second.
    const time_t now = time(nullptr);
    const std::string stamp = CtimeText(now);
    if (!stamp.empty())
        list_pairs_add(list, "timeStamp", stamp.c_str(), 1);
    char seconds[32];
    snprintf(seconds, sizeof(seconds), "%lu", static_cast<unsigned long>(now));
    list_pairs_add(list, "time", seconds, 1);
}

// Removes `inEvent`. Returns whether the framework computes the service
// level: yes unless the test set inEvent to something other than "0".
bool TakeInEvent(List *list)
{
    // Without the lock the element stays in the list and the framework computes the level, as if
    // the test had not set it.
    if (list_pairs_lock() != 0)
        return true;
    bool compute = true;
    const char *value = list_pairs_value(*list, "inEvent");
    if (value != nullptr) {
        // Compared before the removal, because the pointer refers to text held by the list. "0"
        // gives true, "1" gives false, and so does an empty value.
        compute = strcmp(value, "0") == 0;
        if (list_pairs_remove(list, "inEvent") != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to remove inEvent element");
    }
    list_pairs_unlock();
    return compute;
}

// "extra" is added in both modes, while the contact elements are left out in transaction mode or
// when the node has no contact.
void AddContactDetails(List *list, const QueryNode *node, bool transaction)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Getting Contact details");
    const char *extra = query_node_get(node, QUERY_SLOT_EXTRA);
    if (extra != nullptr && extra[0] != '\0')
        list_pairs_add(list, "extra", extra, 1);
    if (transaction || node->contact == nullptr)
        return;
    // One filled field is enough to add the whole set, with the blank fields as empty values. If
    // every field is blank, none of the elements is added.
    bool any = false;
    for (const auto &field : node->contact->field)
        any = any || field[0] != '\0';
    if (!any)
        return;
    for (int i = 0; i < QUERY_CONTACT_FIELDS; ++i) {
        // Each field is a fixed 256-byte area: never read past it.
        const std::string value(node->contact->field[i],
                                strnlen(node->contact->field[i], QUERY_CONTACT_SIZE));
        list_pairs_add(list, kContactNames[i], value.c_str(), 1);
    }
}

// Runs after the identity, time and contact elements were added, so classifyDvc can see them along
// with the test's own. The history elements come later and are not part of the classification.
void AddServiceLevel(List *list, const QueryNode *node)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Calculating DVC Results");
    DvcResult result{};
    if (list_pairs_lock() == 0) {
        // The list is read under the mutex. The two result elements are added after its release,
        // from the separate DvcResult.
        classifyDvc(node->dvc, *list, &result);
        list_pairs_unlock();
    }
    char level[16];
    snprintf(level, sizeof(level), "%d", result.status);
    list_pairs_add(list, "serviceLevel", level, 1);
    list_pairs_add(list, "resultString", result.reason, 1);
}

// A copy of an element's value (the stored text may be replaced meanwhile).
std::string ElementValue(List list, const char *name, bool *found)
{
    std::string value;
    *found = false;
    if (list_pairs_lock() != 0)
        return value;
    if (const char *text = list_pairs_value(list, name)) {
        value = text;
        *found = true;
    }
    list_pairs_unlock();
    return value;
}

// Works in a fixed order: count the failure run, take the snapshot for the next poll, add the
// snapshot of the last poll, then update the run of equal service levels. Each step relies on the
// list as the earlier ones left it.
void AddHistory(List *list, QueryNode *node, bool levelComputed)
{
    bool found = false;
    const std::string level = ElementValue(*list, "serviceLevel", &found);
    // Only level "3" counts as a failed poll. The level may come from AddServiceLevel or from the
    // test itself; a missing one counts as not failed.
    consecutive_failures(node, found && level == "3", list);

    List history = nullptr;
    // Taken before the old values are added below, otherwise the "previous" elements of this poll
    // could themselves be stored for the next one.
    if (store_previous_elements(list, &history) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to duplicate elements to store previous copies");
        list_pairs_free(history);
        history = ListCreate(); // the new history is empty (null when even that fails)
    }
    if (node->previous != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG,
                      "previous elements - adding previous elements to forwarded elements");
        if (add_previous_elements(node->previous, list, "previous") != 0)
            LumoZepMsgLog(LumoZepMSG_ERROR, "adding previous elements failed");
        // The node owns its history list. The old one is released only after its values were added
        // to the result, and the new one then takes its place.
        list_pairs_free(node->previous);
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "no previous elements");
    }
    node->previous = history;

    // The level history is kept only for levels the framework computed, and only when the slot
    // array is long enough: the counter slot's index must be below slot_count, since its address
    // is taken directly below.
    if (!levelComputed || node->slot_count <= QUERY_SLOT_LEVEL_COUNTER)
        return;
    // Must be read before service_level_history replaces the slot. With a stored counter of "2"
    // and an unchanged level, the event carries lastServiceLevelCounter 2 and serviceLevelCounter
    // 3.
    if (const char *counter = query_node_get(node, QUERY_SLOT_LEVEL_COUNTER)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "lastServiceLevelCounter %s", counter);
        list_pairs_add(list, "lastServiceLevelCounter", counter, 1);
    }
    char *last = nullptr;
    char *counter = nullptr;
    // Updates the two slots in place and hands back separate copies, which belong to this function
    // and are freed at the end.
    service_level_history(&node->slots[QUERY_SLOT_LAST_LEVEL], &node->slots[QUERY_SLOT_LEVEL_COUNTER],
                          level.c_str(), &last, &counter);
    if (last != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "lastServiceLevel %s", last);
        list_pairs_add(list, "lastServiceLevel", last, 1);
    }
    if (counter != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "serviceLevelCounter %s", counter);
        list_pairs_add(list, "serviceLevelCounter", counter, 1);
    }
    free(last);
    free(counter);
}

// Turns the list into an event tree, then into bytes, then queues those. A failure at any stage is
// logged and drops the event; the caller is not told.
void QueueEvent(List list)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Not in transaction mode, add element to queue");
    QUILLHANDLE event = elements_to_event(list);
    if (event == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to convert event to Quill - event is dropped");
        return;
    }
    // The tree and its serialised bytes are separate objects, so both are released below, whether
    // or not queueing worked.
    quillDATA *bytes = Quill_serialiseQuill(event);
    if (bytes == nullptr || bytes->data_size <= 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to serialise event Quill - event is dropped");
    } else if (queueEventBytes(getQueueID(), bytes->buffer, bytes->data_size) < 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to add event to message queue - event is dropped");
    }
    Quill_DATAFree(bytes);
    Quill_destroy(event);
}

// Gathers the pairs into one contiguous array, as transx_element takes a pointer and a count. A
// failed lock, an absent writer and a result other than 1 all end in the same error message.
void WriteTransactionResult(List list)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "In transaction mode, calling transx_element()");
    std::vector<list_pairs> pairs;
    if (list_pairs_lock() == 0) {
        for (auto *pair = static_cast<list_pairs *>(ListFirst(list)); pair != nullptr;
             pair = static_cast<list_pairs *>(ListNext(pair))) {
            // Names that start with an underscore are kept out of the written result. The vector
            // entries are shallow copies of the list's pairs.
            if (pair->name != nullptr && pair->value != nullptr && pair->name[0] != '_')
                pairs.push_back(*pair);
        }
        // Held until written: the pairs share the list's texts.
        const bool written =
            transx_element != nullptr && transx_element(pairs.data(), int(pairs.size())) == 1;
        list_pairs_unlock();
        if (written)
            return;
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to pass elements to transaction manager");
}

} // namespace

// Completes the result in place and sends it on. The list stays the caller's, as nothing here
// frees it. In normal mode the function returns; in transaction mode it writes the result and ends
// the process.
extern "C" void forward_elements(List *list, QueryNode *node)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Inside forward_elements()");
    // The helpers below dereference the list and node without testing them again, so this check
    // has to stay ahead of them.
    if (list == nullptr || *list == nullptr || node == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to convert event to Quill - event is dropped");
        return;
    }
    const bool transaction = InTransactionMode();
    AddMonitorIdentity(list);
    AddTime(list);
    // Done before the level is computed and the event is built, so that "inEvent" acts as an
    // instruction and is normally in neither.
    const bool computeLevel = TakeInEvent(list);
    AddContactDetails(list, node, transaction);
    if (computeLevel)
        AddServiceLevel(list, node);

    if (!transaction) {
        AddHistory(list, node, computeLevel);
        QueueEvent(*list);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Leaving forward_elements()");
        return;
    }
    WriteTransactionResult(*list);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Leaving forward_elements()");
    fflush(stdout);
    // Code after a call to forward_elements is therefore not reached in transaction mode.
    exit(0);
}
