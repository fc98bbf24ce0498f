// Classification of a poll's elements into a service level and its reason.
#include "Dvc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ElementList.h"
#include "LumoZepMsg.h"

namespace {

// Decides a service level by running a poll's element values through a linked list of rules.
// Neighbouring rules with the same groupLabel form a group that holds when all its tested
// conditions hold: classifyDvc walks the list, evaluateDvcCondition tests one rule, SkipGroup
// leaves a group at its first false condition, and offerDvcStatus credits a group at its last
// rule. The credited group with the highest status supplies the level and the reason text; without
// one the holder's default applies. Throughout, a comparison result of 0 means true and 1 means
// false.
std::atomic<int> g_ignore_unmatched{0};

const char kDefaultReason[] = "Default status";
const char kCorrupted[] = "Service Level Calculation failed. Data corrupted";

// Both sides share one type T, so no mixed comparison can convert silently. A condition that does
// not fit the type is logged and counts as false, which drops the rule's group.
template <typename T>
int Compare(int condition, T value, T against, const char *invalid)
{
    switch (condition) {
    case DVC_EQ: return value == against ? 0 : 1;
    case DVC_NEQ: return value != against ? 0 : 1;
    case DVC_GT: return value > against ? 0 : 1;
    case DVC_LT: return value < against ? 0 : 1;
    case DVC_LT_EQ: return value <= against ? 0 : 1;
    case DVC_GT_EQ: return value >= against ? 0 : 1;
    default:
        LumoZepMsgLog(LumoZepMSG_WARNING, "DVC: %s", invalid);
        return 1;
    }
}

// The bounds belong to the range: with 10 and 20, both 10 and 20 are between and 21 is outside.
// Bounds are not swapped, so with low above high BETWEEN never holds.
template <typename T>
int CompareRange(int condition, T value, T low, T high, const char *invalid)
{
    switch (condition) {
    case DVC_BETWEEN: return low <= value && value <= high ? 0 : 1;
    case DVC_OUTSIDE: return value < low || value > high ? 0 : 1;
    default:
        LumoZepMsgLog(LumoZepMSG_WARNING, "DVC: %s", invalid);
        return 1;
    }
}

void SetResult(DvcResult *result, int status, const char *reason)
{
    result->status = status;
    // The text goes through "%s", so percent signs in it stay literal, and snprintf cuts it to the
    // buffer with a terminator.
    snprintf(result->reason, sizeof result->reason, "%s", reason);
}

// The rule after the group that `rule` belongs to.
const DvcCondition *SkipGroup(const DvcCondition *rule)
{
    // Skips the unbroken run of one label: from the first of labels 1, 1, 2 it returns the rule
    // labelled 2, and at the end of the list null. The rule passed in must not be null.
    const int group = rule->groupLabel;
    rule = rule->next;
    while (rule != nullptr && rule->groupLabel == group)
        rule = rule->next;
    return rule;
}

} // namespace

extern "C" void dvcSetIgnoreUnmatched(int ignore) { g_ignore_unmatched.store(ignore ? 1 : 0); }

extern "C" int dvcGetIgnoreUnmatched(void) { return g_ignore_unmatched.load(); }

extern "C" const char *dvcStatusName(int status)
{
    switch (status) {
    case DVC_GOOD: return "good";
    case DVC_MARGINAL: return "marginal";
    case DVC_FAILED: return "failed";
    default: return "unknown";
    }
}

// Returns 0 when the condition holds. A null rule or an unknown value type counts as false, and a
// null element is compared as empty text.
extern "C" int evaluateDvcCondition(const char *elementValue, const DvcCondition *rule)
{
    if (rule == nullptr)
        return 1;
    const char *element = elementValue != nullptr ? elementValue : "";
    switch (rule->valueType) {
    case DVC_STRING: {
        const char *value = rule->value;
        if (value == nullptr) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Null classification string!");
            // With an empty text CONTAINS is true for every element, since strstr finds it
            // anywhere.
            value = "";
        }
        switch (rule->condition) {
        case DVC_EQ: return strcmp(element, value) == 0 ? 0 : 1;
        case DVC_NEQ: return strcmp(element, value) != 0 ? 0 : 1;
        case DVC_CONTAINS: return strstr(element, value) != nullptr ? 0 : 1;
        case DVC_NCONTAINS: return strstr(element, value) == nullptr ? 0 : 1;
        default:
            LumoZepMsgLog(LumoZepMSG_WARNING, "DVC: %s", "invalid condition for string type");
            return 1;
        }
    }
    case DVC_INTEGER:
        // strtoll stops at the first character that is not part of the number: "12.9" is compared
        // as 12, and text without a leading number as 0.
        return Compare(rule->condition, strtoll(element, nullptr, 10), rule->integer[0],
                       "invalid condition for integer type");
    case DVC_REAL:
        return Compare(rule->condition, strtod(element, nullptr), rule->real[0],
                       "invalid condition for real type");
    case DVC_INTEGER_PAIR:
        return CompareRange(rule->condition, strtoll(element, nullptr, 10), rule->integer[0],
                            rule->integer[1], "invalid condition for integer pair");
    case DVC_REAL_PAIR:
        return CompareRange(rule->condition, strtod(element, nullptr), rule->real[0], rule->real[1],
                            "invalid condition for real pair");
    default:
        return 1;
    }
}

// Called for each rule taken as true, it acts at the last rule of a group. By then the earlier
// ones have held too, because a false one makes classifyDvc skip the group.
extern "C" void offerDvcStatus(const DvcCondition *rule, DvcBest *best)
{
    if (rule == nullptr || best == nullptr || rule->condition == DVC_IGNORE)
        return;
    if (rule->next != nullptr && rule->next->groupLabel == rule->groupLabel)
        return; // not the last rule of its group
    // Strictly greater, so of two groups with equal status the earlier one keeps the credit and
    // gives the reason.
    if (rule->status > best->status) {
        best->status = rule->status;
        best->group = rule->groupLabel;
    }
}

// Writes as much of the escaped text as fits, never part of an entity, and returns the length
// without the terminator.
extern "C" size_t xmlEscape(const char *in, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    size_t written = 0;
    for (const char *p = in != nullptr ? in : ""; *p != '\0'; ++p) {
        const char *entity = nullptr;
        switch (*p) {
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&': entity = "&amp;"; break;
        case '\'': entity = "&apos;"; break;
        case '"': entity = "&quot;"; break;
        default: break;
        }
        // A character needs room for itself and the terminator; an entity
        // needs one byte more than that.
        const size_t n = entity != nullptr ? strlen(entity) : 1;
        // With size 6, "a<b" yields "a": the entity would need 1 + 4 + 1 = 6, which is not below
        // 6. With size 7 it fits. Stopping at the first piece without room keeps the output an
        // unbroken start of the input.
        if (!(entity != nullptr ? written + n + 1 < size : written + 1 < size))
            break;
        if (entity != nullptr)
            memcpy(out + written, entity, n);
        else
            out[written] = *p;
        written += n;
    }
    out[written] = '\0';
    return written;
}

extern "C" void classifyDvc(const DvcHolder *holder, List elements, DvcResult *result)
{
    if (result == nullptr)
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Classifying first group");
    if (holder == nullptr) {
        // A test without rules: nothing can decide, so the level is unknown.
        SetResult(result, DVC_UNKNOWN, kDefaultReason);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "DVC: status=%s because %s", dvcStatusName(result->status),
                      result->reason);
        return;
    }

    // Read once, so a change of the setting during the walk cannot treat two groups of one poll
    // differently.
    const bool ignore_unmatched = dvcGetIgnoreUnmatched() != 0;
    DvcBest best = {DVC_UNKNOWN, 0};
    const DvcCondition *rule = holder->first;
    // The walk ends as soon as a group with DVC_FAILED is credited; later groups are not tested.
    while (rule != nullptr && best.status != DVC_FAILED) {
        // A rule without a field name voids the whole classification, including groups already
        // credited.
        if (rule->fieldName == nullptr || rule->fieldName[0] == '\0') {
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s", kCorrupted);
            SetResult(result, DVC_UNKNOWN, kCorrupted);
            return;
        }
        // An ignored rule is stepped over without a test. offerDvcStatus refuses it, so a group
        // that ends with one earns no credit.
        if (rule->condition == DVC_IGNORE) {
            offerDvcStatus(rule, &best);
            rule = rule->next;
            continue;
        }
        const char *value = list_pairs_value(elements, rule->fieldName);
        const char *description = rule->description != nullptr ? rule->description : "";
        if (value != nullptr) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Classifying (%s)", description);
            // In a group of two, the first true rule changes nothing in best, as its successor has
            // the same label; the second one credits the group.
            if (evaluateDvcCondition(value, rule) == 0) {
                LumoZepMsgLog(LumoZepMSG_DEBUG, "Condition (%s) is true", description);
                offerDvcStatus(rule, &best);
                rule = rule->next;
            } else {
                LumoZepMsgLog(LumoZepMSG_DEBUG, "Condition (%s) is false, go to next group", description);
                rule = SkipGroup(rule);
            }
        } else if (!ignore_unmatched) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "token %s doesn't exist: condition taken as true and go to next",
                          rule->fieldName);
            // A missing element can complete a group just as a true condition does, so a group may
            // win without any of its elements being present.
            offerDvcStatus(rule, &best);
            rule = rule->next;
        } else {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "token %s doesn't exist: ignoring the whole group", rule->fieldName);
            rule = SkipGroup(rule);
        }
    }

    // No group was credited with a status above DVC_UNKNOWN, so the holder's default decides.
    if (best.status == DVC_UNKNOWN) {
        SetResult(result, holder->defaultStatus, kDefaultReason);
    } else {
        std::string reason;
        // Collects the descriptions of all rules with the winning label, in list order: "cpu high"
        // and "disk full" become "cpu high and disk full".
        for (const DvcCondition *r = holder->first; r != nullptr; r = r->next) {
            if (r->groupLabel != best.group)
                continue;
            if (!reason.empty())
                reason += " and ";
            reason += r->description != nullptr ? r->description : "";
        }
        // Cut before escaping, while each character is still one byte of plain text; xmlEscape
        // then applies the limit of the result buffer to the longer form.
        if (reason.size() > DVC_REASON_MAX)
            reason.resize(DVC_REASON_MAX);
        result->status = best.status;
        xmlEscape(reason.c_str(), result->reason, sizeof result->reason);
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DVC: status=%s because %s", dvcStatusName(result->status), result->reason);
}
