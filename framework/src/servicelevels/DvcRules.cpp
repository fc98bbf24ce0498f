// Service-level rule records: building, keywords, value types and the
// one-line text form used by transaction mode.
#include "Dvc.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LumoZepMsg.h"

namespace {

// Builds, fills and frees the rule lists held by a DvcHolder, turning words and numbers in text
// into codes and values. processDvcInfo parses a whole separated text whose records name their
// value type, while dvcSetRuleValue works the type out from the value through dvcValueType and
// needs the rule's condition set first. Both end in ParseNumbers, which reads the numbers
// according to the type, so the type has to be stored before it. The holder owns its rules and
// their texts, all from the C heap and released by freeDvcHolder. Words are matched against
// Keyword tables.
struct Keyword {
    const char *word;
    int code;
};

// Text-form condition words (profiles use the EQ/NEQ/... keywords instead).
const Keyword kTextConditions[] = {
    {"IGNORE", DVC_IGNORE},    {"=", DVC_EQ},         {"!=", DVC_NEQ},       {">", DVC_GT},
    {"<", DVC_LT},             {"<=", DVC_LT_EQ},     {">=", DVC_GT_EQ},     {"BETWEEN", DVC_BETWEEN},
    {"OUTSIDE", DVC_OUTSIDE},  {"CONTAINS", DVC_CONTAINS}, {"NCONTAINS", DVC_NCONTAINS},
};

// IGNORE has no entry, yet it still gives DVC_IGNORE, as does any unknown word, through the
// fallback in dvcConditionFromKeyword.
const Keyword kProfileConditions[] = {
    {"EQ", DVC_EQ},           {"NEQ", DVC_NEQ},         {"GT", DVC_GT},
    {"LT", DVC_LT},           {"LT_EQ", DVC_LT_EQ},     {"GT_EQ", DVC_GT_EQ},
    {"BETWEEN", DVC_BETWEEN}, {"OUTSIDE", DVC_OUTSIDE}, {"CONTAINS", DVC_CONTAINS},
    {"NCONTAINS", DVC_NCONTAINS},
};

const Keyword kTypes[] = {
    {"STRING", DVC_STRING}, {"INTEGER", DVC_INTEGER}, {"REAL", DVC_REAL},
    {"INTEGER_PAIR", DVC_INTEGER_PAIR}, {"REAL_PAIR", DVC_REAL_PAIR},
};

const Keyword kStatuses[] = {
    {"UNKNOWN", DVC_UNKNOWN}, {"GOOD", DVC_GOOD}, {"MARGINAL", DVC_MARGINAL}, {"FAILED", DVC_FAILED},
};

// N comes from the array itself, so a table can grow without a count to update. The match is exact
// and case-sensitive; a null or unknown word gives the fallback.
template <size_t N>
int Lookup(const Keyword (&table)[N], const char *word, int fallback)
{
    if (word == nullptr)
        return fallback;
    for (const Keyword &k : table) {
        if (strcmp(k.word, word) == 0)
            return k.code;
    }
    return fallback;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decimal integer as atol reads it, without its undefined overflow:
// out-of-range values saturate.
long long ParseInteger(const char *text) { return strtoll(text, nullptr, 10); }

double ParseReal(const char *text) { return strtod(text, nullptr); }

// Fills the rule's numbers from a blank-free value text for its type.
void ParseNumbers(DvcCondition *rule, const char *text)
{
    // Cleared first, so that a rule whose type changes keeps no numbers from its former value.
    rule->integer[0] = rule->integer[1] = 0;
    rule->real[0] = rule->real[1] = 0.0;
    const char *comma = strchr(text, ',');
    switch (rule->valueType) {
    case DVC_INTEGER:
        rule->integer[0] = ParseInteger(text);
        break;
    case DVC_REAL:
        rule->real[0] = ParseReal(text);
        break;
    case DVC_INTEGER_PAIR:
        rule->integer[0] = ParseInteger(text);
        // For "10,20" the first parse stops at the comma with 10 and the second starts behind it
        // with 20. Without a comma the upper number is 0.
        rule->integer[1] = comma != nullptr ? ParseInteger(comma + 1) : 0;
        break;
    case DVC_REAL_PAIR:
        rule->real[0] = ParseReal(text);
        rule->real[1] = comma != nullptr ? ParseReal(comma + 1) : 0.0;
        break;
    // Strings need no numbers and keep the zeros set above.
    default:
        break;
    }
}

// Splits `text` in place at every `separator`, keeping empty pieces.
std::vector<char *> Split(char *text, char separator)
{
    // Starts with the text itself, so the result has at least one piece. The pieces point into the
    // text, which must outlive them: "a;b;" split at ';' gives "a", "b" and "".
    std::vector<char *> pieces{text};
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == separator) {
            *p = '\0';
            pieces.push_back(p + 1);
        }
    }
    return pieces;
}

} // namespace

// calloc leaves the rule list empty. The caller owns the holder, or gets null when memory runs
// out.
extern "C" DvcHolder *dvcHolderCreate(int defaultStatus)
{
    auto *holder = static_cast<DvcHolder *>(calloc(1, sizeof(DvcHolder)));
    if (holder != nullptr)
        holder->defaultStatus = defaultStatus;
    return holder;
}

// Appends a zeroed rule, so its text pointers start as null and can be freed or replaced at once.
// The holder keeps ownership of the returned pointer.
extern "C" DvcCondition *dvcHolderAddRule(DvcHolder *holder)
{
    if (holder == nullptr)
        return nullptr;
    auto *rule = static_cast<DvcCondition *>(calloc(1, sizeof(DvcCondition)));
    if (rule == nullptr)
        return nullptr;
    rule->noTokenMatch = -1;
    // Follows the address of each link rather than the rule, so an empty list needs no special
    // case. Adding at the end keeps the order of the input, which matters because a group is a run
    // of neighbours.
    DvcCondition **tail = &holder->first;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = rule;
    return rule;
}

extern "C" void freeDvcHolder(DvcHolder *holder)
{
    if (holder == nullptr)
        return;
    DvcCondition *rule = holder->first;
    while (rule != nullptr) {
        // The link is read before the rule that contains it is freed.
        DvcCondition *next = rule->next;
        free(rule->fieldName);
        free(rule->description);
        free(rule->value);
        free(rule);
        rule = next;
    }
    free(holder);
}

// Stores a copy of the text, with null stored as empty. The field must hold null or a heap string,
// since the old one is passed to free.
extern "C" int dvcSetRuleText(char **field, const char *text)
{
    if (field == nullptr)
        return -1;
    // Copied before the old text is freed: a failure leaves the field unchanged, and text may even
    // be the field's own string.
    char *copy = strdup(text != nullptr ? text : "");
    if (copy == nullptr)
        return -1;
    free(*field);
    *field = copy;
    return 0;
}

// Makes a rule that classifyDvc steps over. The field name has to be filled as well, because an
// empty one is treated there as corrupted data.
extern "C" int dvcMakeIgnoreRule(DvcCondition *rule)
{
    if (rule == nullptr)
        return -1;
    rule->condition = DVC_IGNORE;
    rule->groupLabel = 0;
    rule->status = DVC_UNKNOWN;
    if (dvcSetRuleText(&rule->fieldName, "Ignore") != 0 || dvcSetRuleText(&rule->value, "Ignore") != 0 ||
        dvcSetRuleText(&rule->description, "Ignore") != 0)
        return -1;
    return 0;
}

extern "C" int dvcConditionFromKeyword(const char *word)
{
    return Lookup(kProfileConditions, word, DVC_IGNORE);
}

// Accepts any leading part of a status word: "M" or "MARG" gives DVC_MARGINAL. Text that is longer
// than the word or differs from it leaves the current status.
extern "C" int dvcStatusFromPrefix(const char *text, int current)
{
    // An empty text would match the first entry, as strncmp over zero characters reports equality.
    if (text == nullptr || text[0] == '\0')
        return current;
    const size_t length = strlen(text);
    static const Keyword kOrder[] = {
        {"FAILED", DVC_FAILED}, {"MARGINAL", DVC_MARGINAL}, {"GOOD", DVC_GOOD}, {"UNKNOWN", DVC_UNKNOWN},
    };
    for (const Keyword &k : kOrder) {
        if (strncmp(k.word, text, length) == 0)
            return k.code;
    }
    return current;
}

// Guesses the type from the characters of the value, and strips its blanks in place unless the
// condition alone decides. The value must be terminated even beyond length, because the rest is
// moved up too.
extern "C" int dvcValueType(char *value, size_t length, int condition)
{
    if (condition == DVC_IGNORE)
        return DVC_INTEGER;
    if (condition == DVC_CONTAINS || condition == DVC_NCONTAINS)
        return DVC_STRING;
    if (value == nullptr)
        return DVC_STRING;

    // Remove the blanks in place.
    size_t end = strnlen(value, length);
    size_t kept = 0;
    for (size_t i = 0; i < end; ++i) {
        if (!IsBlank(value[i]))
            value[kept++] = value[i];
    }
    // Moves what follows the examined part, terminator included, down to the kept characters: "1
    // 2xyz" with length 3 becomes "12xyz".
    if (kept < end)
        memmove(value + kept, value + end, strlen(value + end) + 1);

    int dots_before_comma = 0;
    bool comma = false;
    bool dot = false;
    for (size_t i = 0; i < kept; ++i) {
        const char c = value[i];
        if (c == '.') {
            dot = true;
            if (!comma && ++dots_before_comma > 1)
                return DVC_STRING;
        } else if (c == ',') {
            // A comma at the very end has no second number behind it, so the value is a string.
            if (i + 1 == kept)
                return DVC_STRING;
            if (comma)
                LumoZepMsgLog(LumoZepMSG_WARNING, "More than one comma in the string %s", value);
            comma = true;
        } else if (!(c >= '0' && c <= '9') && c != '-') {
            // Signs and exponents such as "+5" or "1e5" fall here too and make the value a string.
            return DVC_STRING;
        }
    }
    // A pair needs both a range condition and a comma; one dot on either side makes both numbers
    // real, so BETWEEN with "1.5,3" is a real pair. An empty value falls through to integer.
    if ((condition == DVC_BETWEEN || condition == DVC_OUTSIDE) && comma)
        return dot ? DVC_REAL_PAIR : DVC_INTEGER_PAIR;
    return dot ? DVC_REAL : DVC_INTEGER;
}

// Set the rule's condition before calling this, as the type depends on it.
extern "C" int dvcSetRuleValue(DvcCondition *rule, const char *text)
{
    if (rule == nullptr)
        return -1;
    // The type is decided on a copy so the rule keeps the value as written.
    std::string detect = text != nullptr ? text : "";
    char *copy = strdup(text != nullptr ? text : "");
    if (copy == nullptr)
        return -1;
    // For BETWEEN and "10, 20" the detection copy shrinks to "10,20" and gives the integers 10 and
    // 20, while the rule's value keeps its blank.
    rule->valueType = dvcValueType(detect.data(), detect.size(), rule->condition);
    ParseNumbers(rule, detect.c_str());
    free(rule->value);
    rule->value = copy;
    return 0;
}

// Cuts the text up in place, so the caller's buffer is changed. Null is returned when the holder
// cannot be allocated; if memory runs out later, the holder comes back with the rules filled so
// far.
extern "C" DvcHolder *processDvcInfo(char *text)
{
    DvcHolder *holder = dvcHolderCreate(DVC_GOOD);
    if (holder == nullptr)
        return nullptr;
    DvcCondition *rule = dvcHolderAddRule(holder);
    if (rule == nullptr || text == nullptr)
        return holder;

    std::vector<char *> records = Split(text, DVC_RECORD_SEPARATOR);
    // Split returns at least one piece, so there is one to drop. A text without any record
    // separator therefore yields no records.
    records.pop_back(); // the text after the last separator is not a record
    if (records.size() > DVC_TEXT_FORM_RECORDS)
        records.resize(DVC_TEXT_FORM_RECORDS);

    for (size_t index = 0; index < records.size(); ++index) {
        // The first record fills the rule added above; each further one appends its own.
        if (index > 0 && (rule = dvcHolderAddRule(holder)) == nullptr)
            return holder;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "processDvcInfo() - dvcArray[%d] - %s", int(index), records[index]);
        std::vector<char *> fields = Split(records[index], DVC_FIELD_SEPARATOR);
        // Missing fields become null and surplus ones are dropped, so indexes 0 to 6 can be read
        // below whatever the record holds.
        fields.resize(7, nullptr);

        if (fields[0] != nullptr) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "processDvcInfo() - setting fieldname to - %s", fields[0]);
            if (dvcSetRuleText(&rule->fieldName, fields[0]) != 0)
                return holder;
        }
        if (fields[1] != nullptr) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "processDvcInfo() - setting description to - %s", fields[1]);
            if (dvcSetRuleText(&rule->description, fields[1]) != 0)
                return holder;
        }
        rule->condition = Lookup(kTextConditions, fields[2], DVC_IGNORE);
        if (fields[3] != nullptr) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "processDvcInfo() - setting string to - %s", fields[3]);
            if (dvcSetRuleText(&rule->value, fields[3]) != 0)
                return holder;
        }
        rule->valueType = Lookup(kTypes, fields[4], DVC_STRING);
        // Runs after both the type and the value are stored, since it reads the numbers by type.
        ParseNumbers(rule, rule->value != nullptr ? rule->value : "");
        rule->status = Lookup(kStatuses, fields[5], DVC_UNKNOWN);
        if (rule->status == DVC_UNKNOWN)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "processDvcInfo() - setting status to UNKNOWN");
        else if (rule->status == DVC_FAILED)
            LumoZepMsgLog(LumoZepMSG_DEBUG, "processDvcInfo() - setting status to FAILED");
        const long long group = fields[6] != nullptr ? ParseInteger(fields[6]) : 0;
        // Clamped before narrowing: 3000000000 becomes INT_MAX where int has 32 bits, instead of
        // wrapping to some other group's label.
        rule->groupLabel = group > INT_MAX ? INT_MAX : group < INT_MIN ? INT_MIN : int(group);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "processDvcInfo() - setting label to - %d", rule->groupLabel);
    }
    return holder;
}
