// Pairwise aggregation of the UE values of two records of the same key.
#include <cfloat>
#include <cstring>
#include <strings.h>

#include "LumoZepMsg.h"
#include "ipdr_record.h"

namespace {

// A value exactly equal to FLT_MAX means "no value". The tests below use ==, so the mark must
// reach a record unchanged.
constexpr double kNoValue = FLT_MAX;
// Indexed by aggregation id: the order must match the IPDR_AGG_ values, since both lookups below
// rely on it.
const char *const kNames[] = {"null", "sum", "average", "minimum", "maximum", "last", "default"};

// Folds one fresh value into the held one. For an average state_a is the number of values so far;
// for a minimum or maximum it only tells whether a value has been seen; sum and last do not read
// it.
void aggregate_one(name_float_value_pair &held, ue_aggregation &agg, double fresh)
{
    double &v = held.value;
    double &state = agg.state_a;
    switch (agg.type) {
    case IPDR_AGG_SUM:
        v += fresh;
        break;
    case IPDR_AGG_AVERAGE:
        if (state == 0) {
            v = fresh;
            state = 1;
        } else {
            // The running mean is rebuilt from mean and count: held 10 with count 1 and fresh 20
            // give (10 * 1 + 20) / 2 = 15 and count 2; a fresh 30 then gives (15 * 2 + 30) / 3 =
            // 20.
            v = (v * state + fresh) / (state + 1);
            state = state + 1;
        }
        break;
    case IPDR_AGG_MINIMUM:
    case IPDR_AGG_MAXIMUM:
        // With state 0 the held value is just the zero of a reset. Comparing with it would keep a
        // minimum at 0 when the first real value is 7, so the first value is taken as it is.
        if (state == 0) {
            v = fresh;
            state = 1;
        } else if (agg.type == IPDR_AGG_MINIMUM ? fresh < v : fresh > v) {
            v = fresh;
        }
        break;
    case IPDR_AGG_LAST:
        v = fresh;
        break;
    default:
        LumoZepMsgLog(LumoZepMSG_ERROR, "AGGREGATION - aggregating Ipdr - internal error");
        break;
    }
}

} // namespace

extern "C" {

const char *getAggregationStringFromId(int id)
{
    return id >= IPDR_AGG_SUM && id <= IPDR_AGG_DEFAULT ? kNames[id] : kNames[0];
}

int getAggregationIdFromString(const char *text)
{
    // The search starts at IPDR_AGG_SUM, so the text "null" gives 0 just as an unknown text does.
    // Case does not matter: "AVERAGE" matches as "average" does.
    if (text == nullptr)
        return 0;
    for (int id = IPDR_AGG_SUM; id <= IPDR_AGG_DEFAULT; ++id)
        if (strcasecmp(text, kNames[id]) == 0)
            return id;
    return 0;
}

void ipdr_record_initialiseAggregationStateTracking(ipdr_record *record)
{
    if (record == nullptr)
        return;
    for (int i = 0; i < record->numUEs; ++i) {
        name_float_value_pair &ue = record->UEs[i];
        ue_aggregation &agg = record->AGG_UEs[i];
        // A missing value becomes 0 with state 0, so a sum starts from 0 and an average, minimum
        // or maximum takes over the first real value.
        if (ue.value == kNoValue) {
            LumoZepMsgLog(LumoZepMSG_DEBUG,
                          "IPDR RECORD - initialiseAggregationStateTrackin - name %s has value NAN", ue.name);
            ue.value = 0;
            if (agg.type >= IPDR_AGG_SUM && agg.type <= IPDR_AGG_LAST)
                agg.state_a = 0;
        } else if (agg.type == IPDR_AGG_AVERAGE || agg.type == IPDR_AGG_MINIMUM ||
                   agg.type == IPDR_AGG_MAXIMUM) {
            // The value already present counts as the first one; with 0 here the next value would
            // replace it.
            agg.state_a = 1;
        } else if (agg.type == IPDR_AGG_SUM || agg.type == IPDR_AGG_LAST) {
            agg.state_a = 0;
        }
    }
}

int ipdrrec_aggregateIpdrRecordPair(ipdr_record *held, const ipdr_record *fresh)
{
    // The UEs are paired by index, not by name, so both records must list them in the same order;
    // only the counts are checked.
    if (held == nullptr || fresh == nullptr || held->numUEs != fresh->numUEs)
        return 1;
    for (int i = 0; i < held->numUEs; ++i) {
        name_float_value_pair &ue = held->UEs[i];
        ue_aggregation &agg = held->AGG_UEs[i];
        double v = fresh->UEs[i].value;
        if (v == kNoValue) {
            LumoZepMsgLog(LumoZepMSG_DEBUG,
                          "AGGREGATION - aggregating Ipdr ue - NO - name: %s type %d orig:%f new: NAN state:%f",
                          ue.name, agg.type, ue.value, agg.state_a);
            continue;
        }
        LumoZepMsgLog(LumoZepMSG_DEBUG,
                      "AGGREGATION - aggregating Ipdr ue - YES - name: %s type: %d orig:%f new:%f state:%f",
                      ue.name, agg.type, ue.value, v, agg.state_a);
        aggregate_one(ue, agg, v);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "AGGREGATION - aggregating Ipdr - done - name: %s new orig: %f",
                      ue.name, ue.value);
    }
    // Marks the held record as filled again; hand_out passes over records that still carry the
    // empty mark.
    if (held->header != nullptr)
        held->header->aIsEmpty = 0;
    return 0;
}

} // extern "C"
