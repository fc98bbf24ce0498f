// The Rendezvous writer: one transport and one reused message, a message per record.
#include "rv_writer.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LumoZepMsg.h"

namespace {

// Publishes records on a Rendezvous bus, using one transport and one message object that is
// emptied and refilled for each record. initialiseRVWriter_no_context copies the settings, creates
// the message and opens the transport; after that _writeRVIpdrRecord builds the message, sets its
// subject and passes it to the bus, counting the outcome. Inside a batch, records are only
// published, and RVWriter_end_batch confirms them together. The message, sequence and counters are
// plain globals without a lock, so callers must not let calls overlap.
constexpr size_t kSubjectSize = 255; // at most 254 characters
constexpr size_t kElementSize = 256; // one escaped value; longer ones cannot fit a subject anyway

// Copies owned by this code and freed by release_settings. Null for service, network or daemon
// leaves the choice to the library's default.
char *g_pchName = nullptr;
char *g_pchService = nullptr;
char *g_pchNetwork = nullptr;
char *g_pchDaemon = nullptr;

tibrvMsg message = nullptr;
tibrvTransport transport = 0;
// Remembers that tibrv_Open succeeded, so that a failed start and finaliseRVWriter close the
// library only when it is open.
bool gLibraryOpen = false;

// Counts records accepted by the bus. Batched ones are counted when published and taken off again
// if the confirmation fails.
int g_nCountMsgs = 0;
int gSendFailures = 0;
int gBadSubjects = 0;
int gBuildFailures = 0;
// Tells _writeRVIpdrRecord, right after a failed build, whether to count a bad subject or another
// build failure.
bool gLastBuildBadSubject = false;

// Between RVWriter_begin_batch and RVWriter_end_batch records are published
// without waiting, and confirmed together at the end.
bool gBatching = false;
int gBatchPublished = 0;

time_t gLastTimeStamp = 0;
int gSequenceNumber = 1;
int gConnectionStatus = 1;

char *copy_or_null(const char *text)
{
    // An empty setting is treated like a missing one, since the library takes null, not "", as the
    // request for its default.
    return text != nullptr && text[0] != '\0' ? strdup(text) : nullptr;
}

void release_settings()
{
    // Goes through the addresses of the globals so that they become null themselves, which makes a
    // repeated release harmless.
    for (char **setting : {&g_pchName, &g_pchService, &g_pchNetwork, &g_pchDaemon}) {
        std::free(*setting);
        *setting = nullptr;
    }
}

void log_setting(const char *what, const char *value)
{
    if (value != nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - %s property set to: %s", what, value);
    else
        LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - %s property set to default: NULL", what);
}

bool fits_i32(time_t value)
{
    // time_t can be wider than 32 bits. 2147483648 is refused here instead of wrapping to a
    // negative number.
    return value >= INT32_MIN && value <= INT32_MAX;
}

// The UE in single precision; FLT_MAX (no value) stays FLT_MAX, and a
// finite value beyond the float range becomes an infinity instead of an
// undefined conversion.
float ue_as_float(double value)
{
    // 1e39 becomes positive infinity and -1e39 negative infinity. NaN and infinities are not
    // finite, so they go straight to the cast.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
        return value > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(value);
}

// A header text field read only within its bytes, terminated.
struct HeaderText {
    // Taking the array by reference fixes its size at compile time; a plain pointer would not be
    // accepted.
    explicit HeaderText(const char (&field)[IPDR_TEXT_SIZE])
    {
        size_t len = strnlen(field, IPDR_TEXT_SIZE);
        std::memcpy(text, field, len);
        text[len] = '\0';
    }
    // One byte longer than the field, so a field filled to its last byte without a terminator is
    // kept whole.
    char text[IPDR_TEXT_SIZE + 1];
};

// "quellix.vhub.<Source>.<Topic>.<Analysis>" with each value escaped;
// false when it does not fit 254 characters.
bool form_subject(const ipdr_header *h, char *subject)
{
    char parts[3][kElementSize];
    const HeaderText values[3] = {HeaderText(h->Source), HeaderText(h->Topic), HeaderText(h->Analysis)};
    for (int i = 0; i < 3; ++i)
        if (RVWriter_subject_element(values[i].text, parts[i], kElementSize) >= kElementSize)
            return false;
    // The fixed prefix has 12 characters and there are three dots, which leaves 239 of the 254 for
    // the three escaped values together. A result of 255 or more means that snprintf cut the text,
    // and a cut subject must not be used.
    int n = std::snprintf(subject, kSubjectSize, "%s.%s.%s.%s", "quellix.vhub", parts[0], parts[1],
                          parts[2]);
    return n > 0 && static_cast<size_t>(n) < kSubjectSize;
}

int add_header_text(tibrvMsg msg, const char *name, const char (&field)[IPDR_TEXT_SIZE])
{
    if (tibrvMsg_AddStringEx(msg, name, HeaderText(field).text, 0) == TIBRV_OK)
        return 0;
    LumoZepMsgLog(LumoZepMSG_WARNING, "TIB/RV WRITER - _buildIpdrRecordMsg - unable to set %s", name);
    return 1;
}

int add_header_number(tibrvMsg msg, const char *name, time_t value)
{
    // The range is tested first, so a number that does not fit is never added and the whole record
    // fails to build.
    if (fits_i32(value) && tibrvMsg_AddI32Ex(msg, name, static_cast<tibrv_i32>(value), 0) == TIBRV_OK)
        return 0;
    LumoZepMsgLog(LumoZepMSG_WARNING, "TIB/RV WRITER - _buildIpdrRecordMsg - unable to set %s", name);
    return 1;
}

// Field identifiers count up from first_id: with 100, the third entry gets 102. The groups start
// 100 apart, so up to 100 entries each keep SEs, SCs and UEs in separate ranges.
int add_identifiers(tibrvMsg msg, const name_value_pair *entries, int count, int first_id)
{
    for (int i = 0; i < count; ++i)
        if (tibrvMsg_AddStringEx(msg, entries[i].name, entries[i].value,
                                 static_cast<tibrv_u16>(first_id + i)) != TIBRV_OK)
            return 1;
    return 0;
}

} // namespace

extern "C" {

void initialiseRVProperties_no_context(module_props *props)
{
    // Releasing first keeps a repeated start from leaking the earlier copies.
    release_settings();
    g_pchName = strdup(props->rgchName);
    g_pchService = copy_or_null(props->rgchService);
    g_pchNetwork = copy_or_null(props->rgchNetwork);
    g_pchDaemon = copy_or_null(props->rgchDaemon);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - Name property set to: %s",
                  g_pchName != nullptr ? g_pchName : "");
    log_setting("Service", g_pchService);
    log_setting("Network", g_pchNetwork);
    log_setting("Daemon", g_pchDaemon);
}

int initialiseRVWriter_no_context(module_props *props)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "TIB/RV WRITER - initialiseRVWriter - initialising");
    if (props == nullptr)
        return 1;
    // The settings must be in place before _createRVConnection, which reads them from the globals.
    // A second start needs finaliseRVWriter first, because the message and transport handles are
    // overwritten.
    initialiseRVProperties_no_context(props);
    gLastTimeStamp = 0;
    gSequenceNumber = 1;
    gSendFailures = 0;
    gBadSubjects = 0;
    gBuildFailures = 0;
    tibrv_status status = tibrvMsg_Create(&message);
    if (status != TIBRV_OK) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "TIB/RV WRITER - initialiseRVWriter - could not create message - %s",
                      tibrvStatus_GetText(status));
        message = nullptr;
        release_settings();
        return 1;
    }
    g_nCountMsgs = 0;
    gConnectionStatus = _createRVConnection();
    if (gConnectionStatus != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "TIB/RV WRITER - initialiseRVWriter - could not create BUS connection");
        // Nothing stays open behind a failed start.
        tibrvMsg_Destroy(message);
        message = nullptr;
        // The connection can fail before or after the library was opened, and only the second case
        // needs a close.
        if (gLibraryOpen)
            tibrv_Close();
        gLibraryOpen = false;
        release_settings();
        return 1;
    }
    return 0;
}

int _createRVConnection(void)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG,
                  "TIB/RV WRITER - _createRVConnection - attempting to establish a transport");
    tibrv_status status = tibrv_Open();
    if (status != TIBRV_OK) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "TIB/RV WRITER - _createRVConnection - Failed to create internal TIB/RV machinery: %s",
                      tibrvStatus_GetText(status));
        return 1;
    }
    // Set before the transport is attempted: if that fails, the caller sees from this flag that it
    // has to close the library.
    gLibraryOpen = true;
    status = tibrvTransport_Create(&transport, g_pchService, g_pchNetwork, g_pchDaemon);
    if (status != TIBRV_OK) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "TIB/RV WRITER - _createRVConnection - Failed to create TIB/RV transport: %s",
                      tibrvStatus_GetText(status));
        return 1;
    }
    tibrvTransport_SetDescription(transport, g_pchName);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - _createRVConnection - TIB/RV transport created");
    // The transport is made also while its server is away; say so once, so
    // that the operator knows where the records are waiting to go.
    if (tibrvTransport_Confirm(transport) == TIBRV_DAEMON_NOT_CONNECTED) {
        // Starts as null so that the warning can fall back to "(unknown)" if no address is
        // delivered. An unreachable server is not a failure, and the function still returns 0.
        const char *address = nullptr;
        tibrvTransport_GetDaemonAddress(transport, &address);
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "TIB/RV WRITER - _createRVConnection - bus server %s not reachable yet: records wait until "
                      "it is",
                      address != nullptr ? address : "(unknown)");
    }
    return 0;
}

int _checkRVConnection(void)
{
    return 0;
}

void RVWriter_handle_ipdr_write_message(message_container *container)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - RVWriter_handle_ipdr_write_message");
    if (container == nullptr)
        return;
    // The result is dropped here, so on this path failures show only in the counters and the log.
    // A null record is turned down by _buildIpdrRecordMsg.
    _writeRVIpdrRecord(container->ipdr);
}

// RV_WRITE_NOT_SENT means the bus did not take the record, RV_WRITE_DROPPED that no message could
// be built from it. A call raises one of the four outcome counters. Writing the same record again
// rebuilds it and so draws a new sequence number.
int _writeRVIpdrRecord(ipdr_record *record)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - _writeRVIpdrRecord");
    if (message == nullptr) { // not started: the record is fine, the bus is not there
        LumoZepMsgLog(LumoZepMSG_WARNING, "TIB/RV WRITER - _writeRVIpdrRecord - could not send RV message");
        ++gSendFailures;
        return RV_WRITE_NOT_SENT;
    }
    if (_buildIpdrRecordMsg(record, message) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "TIB/RV WRITER - _writeRVIpdrRecord - could not create RV message from IPDR");
        if (gLastBuildBadSubject)
            ++gBadSubjects;
        else
            ++gBuildFailures;
        return RV_WRITE_DROPPED;
    }
    if (_writeRVIpdrRecordBus(message) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "TIB/RV WRITER - _writeRVIpdrRecord - could not send RV message");
        ++gSendFailures;
        return RV_WRITE_NOT_SENT;
    }
    ++g_nCountMsgs;
    return RV_WRITE_SENT;
}

int _writeRVIpdrRecordBus(tibrvMsg msg)
{
    // In a batch, success means only that the record was published; whether it is confirmed shows
    // in RVWriter_end_batch.
    tibrv_status status = gBatching ? tibrvTransport_Publish(transport, msg) : tibrvTransport_Send(transport, msg);
    if (status == TIBRV_OK && gBatching)
        ++gBatchPublished;
    if (status != TIBRV_OK) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "TIB/RV WRITER - _writeRVIpdrRecordBus - unable to send message - %s",
                      tibrvStatus_GetText(status));
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - _writeRVIpdrRecordBus - sent message");
    return 0;
}

int _buildIpdrRecordMsg(ipdr_record *record, tibrvMsg msg)
{
    // Cleared before the first exit, so that an early failure is not counted under the previous
    // record's bad subject.
    gLastBuildBadSubject = false;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIBCORV WRITER - _buildIpdrRecordMsg - building IPDR message");
    // The reset removes the previous record's fields, which would otherwise go out again with this
    // one.
    if (record == nullptr || record->header == nullptr || tibrvMsg_Reset(msg) != TIBRV_OK)
        return 1;
    const ipdr_header *h = record->header;
    if (add_header_text(msg, "Binary", h->Binary) != 0 ||
        add_header_text(msg, "RunLocation", h->RunLocation) != 0 ||
        add_header_text(msg, "Source", h->Source) != 0 || add_header_text(msg, "Topic", h->Topic) != 0 ||
        add_header_text(msg, "Analysis", h->Analysis) != 0)
        return 1;

    // Numbers records that share a TimeStamp with the one just before: the first gets 11, the next
    // 21, then 31, and a new TimeStamp goes back to 11. Only the previous value is remembered, so
    // TimeStamps 100, 200, 100 give 11 each time. The number is used up even if a later step
    // fails, which leaves a gap.
    if (h->TimeStamp == gLastTimeStamp) {
        ++gSequenceNumber;
    } else {
        gLastTimeStamp = h->TimeStamp;
        gSequenceNumber = 1;
    }
    int sequence = 10 * gSequenceNumber + 1;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - _buildIpdrRecordMsg - Sequence Number is %d", sequence);
    if (add_header_number(msg, "Sequence", sequence) != 0 ||
        add_header_number(msg, "TimeStamp", h->TimeStamp) != 0 ||
        add_header_number(msg, "Period", h->Period) != 0)
        return 1;

    if (add_identifiers(msg, record->SEs, record->numSEs, 100) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "TIB/RV WRITER - _buildIpdrRecordMsg - unable to set SE name/value pairs");
        return 1;
    }
    if (add_identifiers(msg, record->SCs, record->numSCs, 200) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "TIB/RV WRITER - _buildIpdrRecordMsg - unable to set SC name/value pairs");
        return 1;
    }
    // Values go out as 32-bit floats, so they keep about seven significant digits.
    for (int i = 0; i < record->numUEs; ++i)
        if (tibrvMsg_AddF32Ex(msg, record->UEs[i].name, ue_as_float(record->UEs[i].value),
                              static_cast<tibrv_u16>(300 + i)) != TIBRV_OK)
            return 1;

    char subject[kSubjectSize];
    bool formed = form_subject(h, subject);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - _buildIpdrRecordMsg - rv_subject: %s",
                  formed ? subject : "(too long)");
    // A subject that is too long and one the library refuses are both counted as bad subjects;
    // failures further up are not.
    if (!formed || tibrvMsg_SetSendSubject(msg, subject) != TIBRV_OK) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "TIB/RV WRITER - _buildIpdrRecordMsg - unable to set message subject");
        gLastBuildBadSubject = true;
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - _buildIpdrRecordMsg - subject: %s", subject);
    return 0;
}

// End an open batch before this call, since its unconfirmed records would stay counted as written.
// The counters are not reset here, so they can still be read until the next start. Calling it
// twice does no harm, as the handles and flags are cleared.
void finaliseRVWriter(void)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "TIB/RV WRITER - finalising");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "TIB/RV WRITER - %d messages written", g_nCountMsgs);
    release_settings();
    if (message != nullptr)
        tibrvMsg_Destroy(message);
    message = nullptr;
    if (gLibraryOpen)
        tibrv_Close(); // ends the transport too
    gLibraryOpen = false;
    transport = 0;
    gBatching = false;
    gBatchPublished = 0;
}

void RVWriter_begin_batch(void)
{
    gBatching = true;
    // Starts from zero, so a batch that is still open must be ended first or its records are never
    // taken into account by a confirmation.
    gBatchPublished = 0;
}

int RVWriter_end_batch(void)
{
    gBatching = false;
    const int published = gBatchPublished;
    gBatchPublished = 0;
    // Nothing was published, so there is nothing to wait for.
    if (published == 0)
        return 0;
    tibrv_status status = tibrvTransport_Confirm(transport);
    if (status == TIBRV_OK)
        return 0;
    LumoZepMsgLog(LumoZepMSG_WARNING, "TIB/RV WRITER - RVWriter_end_batch - %d records not confirmed - %s", published,
                  tibrvStatus_GetText(status));
    // The confirmation covers the batch as a whole and does not tell which records got through, so
    // they all count as not sent. With 12 messages counted, 5 of them from this batch, the count
    // falls to 7 and the send failures rise by 5.
    g_nCountMsgs -= published;
    gSendFailures += published;
    return 1;
}

int RVWriter_take_send_failures(void)
{
    int failures = gSendFailures;
    // Reading clears the count, so each call returns the failures since the previous one, and two
    // independent callers would take them from each other.
    gSendFailures = 0;
    return failures;
}

int RVWriter_get_message_count(void)
{
    return g_nCountMsgs;
}

int RVWriter_get_bad_subject_count(void)
{
    // Unlike the send failures, this total is not cleared by reading and runs until the next
    // start.
    return gBadSubjects;
}

int RVWriter_get_build_failure_count(void)
{
    return gBuildFailures;
}

} // extern "C"
