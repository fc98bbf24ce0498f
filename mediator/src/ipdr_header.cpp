// IPDR header: copy, dump, keys and comparisons.
#include "ipdr_header.h"

#include <cstdlib>
#include <cstring>

#include "LumoZepMsg.h"
#include "key_builder.h"

using conduit::key_add_field;
using conduit::key_add_number;
using conduit::key_copy_out;

namespace {

// The fields are fixed arrays, so the comparison stops after IPDR_TEXT_SIZE characters even when a
// field is full and has no closing zero.
int field_cmp(const char *a, const char *b)
{
    return std::strncmp(a, b, IPDR_TEXT_SIZE);
}

// Compares instead of subtracting: the difference of two time values might not fit the int result
// and could come out with the wrong sign.
template <typename T>
int number_cmp(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

// Source, Analysis and Topic identify a header; Binary, RunLocation, Sequence and the times stay
// out, so records of different times share a key and can be aggregated. Adding a field here would
// split records that are now merged.
std::string ipdr_header_hash_key(const ipdr_header &h)
{
    std::string key;
    key_add_field(key, h.Source, IPDR_TEXT_SIZE);
    key_add_field(key, h.Analysis, IPDR_TEXT_SIZE);
    key_add_field(key, h.Topic, IPDR_TEXT_SIZE);
    return key;
}

// Puts time zone, period and time stamp before the plain key, so headers from different intervals
// no longer share a key.
std::string ipdr_header_audit_hash_key(const ipdr_header &h)
{
    std::string key;
    key_add_number(key, h.TimeZone);
    key_add_number(key, static_cast<long long>(h.Period));
    key_add_number(key, static_cast<long long>(h.TimeStamp));
    key += ipdr_header_hash_key(h);
    return key;
}

extern "C" {

// The copy is marked as not empty whatever the source says; a caller that needs the mark sets it
// again, as cloneIpdrRecord does. The caller releases the copy with freeIpdrHeader.
ipdr_header *cloneIpdrHeader(const ipdr_header *h)
{
    if (h == nullptr)
        return nullptr;
    auto *copy = static_cast<ipdr_header *>(std::calloc(1, sizeof(ipdr_header)));
    if (copy == nullptr)
        return nullptr;
    *copy = *h;
    copy->aIsEmpty = 0;
    return copy;
}

void freeIpdrHeader(ipdr_header *h)
{
    std::free(h);
}

void printIpdrHeader(int level, const ipdr_header *h)
{
    if (h == nullptr || !LumoZepMsgEnabled(level))
        return;
    // Used as the precision of %.*s, so a text field that fills its array without a closing zero
    // is not read past its end.
    const int w = IPDR_TEXT_SIZE;
    LumoZepMsgLog(level, "<Header>");
    LumoZepMsgLog(level, "\t<Binary>%.*s</Binary>", w, h->Binary);
    LumoZepMsgLog(level, "\t<RunLocation>%.*s</RunLocation>", w, h->RunLocation);
    LumoZepMsgLog(level, "\t<Source>%.*s</Source>", w, h->Source);
    LumoZepMsgLog(level, "\t<Topic>%.*s</Topic>", w, h->Topic);
    LumoZepMsgLog(level, "\t<Analysis>%.*s</Analysis>", w, h->Analysis);
    LumoZepMsgLog(level, "\t<Sequence>%d</Sequence>", h->Sequence);
    LumoZepMsgLog(level, "\t<TimeStamp>%ld</TimeStamp>", static_cast<long>(h->TimeStamp));
    LumoZepMsgLog(level, "\t<Period>%ld</Period>", static_cast<long>(h->Period));
    LumoZepMsgLog(level, "\t<TimeZone>%d</TimeZone>", h->TimeZone);
    LumoZepMsgLog(level, "\t<IsEmpty>%d</IsEmpty>", h->aIsEmpty);
    LumoZepMsgLog(level, "</Header>");
}

// A null header is treated as an empty key, so key_copy_out still gets called with the caller's
// buffer.
size_t ipdr_header_getHashString(const ipdr_header *h, char *buffer, size_t size)
{
    return key_copy_out(h == nullptr ? std::string() : ipdr_header_hash_key(*h), buffer, size);
}

size_t ipdr_header_getHashStringWithAuditFields(const ipdr_header *h, char *buffer, size_t size)
{
    return key_copy_out(h == nullptr ? std::string() : ipdr_header_audit_hash_key(*h), buffer, size);
}

// Topic comes before Analysis here but after it in the key. That changes the order of unequal
// headers, not which headers are equal. Neither pointer may be null.
int ipdr_header_cmp(const ipdr_header *a, const ipdr_header *b)
{
    int r = field_cmp(a->Source, b->Source);
    if (r == 0)
        r = field_cmp(a->Topic, b->Topic);
    if (r == 0)
        r = field_cmp(a->Analysis, b->Analysis);
    return r;
}

// Goes from field to field while the result is 0, so the first difference decides: the plain
// fields matter only when run location, time zone, period and time stamp are all equal.
int ipdr_header_cmpWithAuditFields(const ipdr_header *a, const ipdr_header *b)
{
    int r = field_cmp(a->RunLocation, b->RunLocation);
    if (r == 0)
        r = number_cmp(a->TimeZone, b->TimeZone);
    if (r == 0)
        r = number_cmp(a->Period, b->Period);
    if (r == 0)
        r = number_cmp(a->TimeStamp, b->TimeStamp);
    if (r == 0)
        r = ipdr_header_cmp(a, b);
    // One test here saves both dumps, which would otherwise be attempted on each comparison of a
    // sort.
    if (LumoZepMsgEnabled(LumoZepMSG_DEBUG)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Comparing two headers (below) result: %d", r);
        printIpdrHeader(LumoZepMSG_DEBUG, a);
        printIpdrHeader(LumoZepMSG_DEBUG, b);
    }
    return r;
}

} // extern "C"
