// The ICMP monitor's own profile reading: expat handlers that collect each
// active icmpelement's field texts as a line of quoted tokens, its
// service-level rules, and a rebuilt XML text with its identifier checksum.
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Dvc.h"
#include "IcmpLog.h"
#include "IcmpProfile.h"
#include "LumoStatus.h"
#include "LumoUtil.h"
#include "ProfileReader.h"
#include "PropertyTable.h"

namespace {

constexpr const char *kType = "icmp";
constexpr const char *kElement = "icmpelement";
constexpr const char *kFields = "icmpfields";
constexpr size_t kFrameTextMax = 16383;

// An attribute's value by name, or null: expat's array ends at a null name.
const char *Attribute(const char **attributes, const char *name)
{
    for (int i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2)
        if (strcmp(attributes[i], name) == 0)
            return attributes[i + 1];
    return nullptr;
}

std::string Cut(const std::string &text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }

std::string Trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// One open element. Text of an element that has children gathers here too. At the end tag hadText
// and hadChild are both false only for an element with no content at all.
struct Frame {
    std::string name;
    std::string text;
    bool hadText = false;
    bool hadChild = false;
};

// Rebuilds one icmpelement at a time from expat's events. Start pushes a Frame, Text fills the top
// one, and End reads the finished text, decides by parent and grandparent what it means, then pops
// it. The end of an active icmpelement turns the gathered state into one query on hosts_;
// ResetElement then clears the state for the next one.
class IcmpReader {
public:
    IcmpReader(const char *profile, const char *path, IcmpHostList *hosts, XML_Parser parser)
        : profile_(profile != nullptr ? profile : ""), path_(path != nullptr ? path : ""), hosts_(hosts),
          parser_(parser)
    {
    }
    ~IcmpReader() { freeDvcHolder(rules_); }

    void Start(const char *name, const char **attributes);
    void Text(const char *text, int length);
    void End(const char *name);

    std::shared_ptr<const QueryContact> contact;

private:
    // Counts from the top of stack_: 0 is the current element, 1 its parent, 2 its grandparent.
    // This holds in Start only after the push and in End only before the pop. Beyond the root it
    // yields an empty name, which equals no element name.
    const std::string &Ancestor(size_t up) const
    {
        static const std::string none;
        return stack_.size() > up ? stack_[stack_.size() - 1 - up].name : none;
    }
    void AppendXml(const std::string &text, bool countable);
    void AppendToken(const std::string &text);
    void ResetElement();
    void StartRule(const char **attributes);
    void EndRuleChild(const Frame &frame);
    void AddQuery();
    bool EnsureHolder();

    std::string profile_, path_;
    IcmpHostList *hosts_;
    XML_Parser parser_;
    std::vector<Frame> stack_;
    // True outside an icmp element: all else in the profile passes by without touching stack_, and
    // the end of that element sets it again.
    bool skipping_ = true;
    bool active_ = true;
    int entryCounter_ = 0;
    int entryLine_ = 0; // file line of the current element's start tag
    std::string entryText_, description_, oidGroup_, datalogPath_;
    bool entryOverflow_ = false;
    // Owned here until AddQuery hands it to a query; rule_ merely points at the rule being filled
    // inside it.
    DvcHolder *rules_ = nullptr;
    DvcCondition *rule_ = nullptr;
    std::string xml_;
    uint32_t checksum_ = 0;
    bool counting_ = false;
};

void IcmpReader::AppendXml(const std::string &text, bool countable)
{
    // xml_ never grows past the limit, so the subtraction cannot wrap; once it is full, held is
    // empty and further text changes neither xml_ nor the checksum.
    const size_t room = ICMP_XML_TEXT_MAX - xml_.size();
    const std::string held = text.size() > room ? text.substr(0, room) : text;
    xml_ += held;
    // Only the bytes held count, each as a signed byte.
    if (countable && counting_)
        checksumBytes(&checksum_, held.data(), int(held.size()));
}

// Tokens stand in quotes with a space between them, and a caret goes before a quote or caret
// inside: a"b followed by c^d gives "a^"b" "c^^d".
void IcmpReader::AppendToken(const std::string &text)
{
    std::string token = entryText_.empty() ? "\"" : " \"";
    for (char c : text) {
        if (c == '"' || c == '^')
            token += '^';
        token += c;
    }
    token += '"';
    if (entryText_.size() + token.size() > ICMP_ENTRY_TEXT_MAX) {
        entryOverflow_ = true;
        return;
    }
    entryText_ += token;
}

void IcmpReader::ResetElement()
{
    entryText_.clear();
    description_.clear();
    oidGroup_.clear();
    entryOverflow_ = false;
    active_ = true;
    freeDvcHolder(rules_);
    rules_ = nullptr;
    rule_ = nullptr;
}

bool IcmpReader::EnsureHolder()
{
    if (rules_ == nullptr && (rules_ = dvcHolderCreate(DVC_UNKNOWN)) == nullptr) {
        ICMP_LOG(LumoZepMSG_ERROR, "Failed to create service level rules");
        post_status_event("Out of memory.", 4, "VDX");
        return false;
    }
    return true;
}

void IcmpReader::StartRule(const char **attributes)
{
    // When either allocation fails rule_ stays null, and EndRuleChild then passes over the
    // children of this rule.
    if (!EnsureHolder() || (rule_ = dvcHolderAddRule(rules_)) == nullptr)
        return;
    rule_->condition = dvcConditionFromKeyword(Attribute(attributes, "dvccondition"));
    if (const char *noMatch = Attribute(attributes, "dvcnotokenmatch"))
        rule_->noTokenMatch = strcmp(noMatch, "yes") == 0;
    if (rule_->condition == DVC_IGNORE) {
        dvcMakeIgnoreRule(rule_);
        return;
    }
    if (const char *group = Attribute(attributes, "dvcgroup"))
        rule_->groupLabel = int(strtol(group, nullptr, 10));
}

void IcmpReader::Start(const char *name, const char **attributes)
{
    // Any depth will do for the icmp element: what encloses it is never pushed, so it is the root
    // of stack_.
    if (skipping_) {
        if (strcmp(name, kType) != 0)
            return;
        skipping_ = false;
    }
    if (!stack_.empty())
        stack_.back().hadChild = true;
    stack_.push_back(Frame{name, std::string(), false, false});
    const std::string element = name;
    const bool isEntry = element == kElement && Ancestor(1) == kType;

    if (isEntry) {
        ResetElement();
        entryLine_ = int(XML_GetCurrentLineNumber(parser_));
        const char *active = Attribute(attributes, "active");
        active_ = !(active != nullptr && strcmp(active, "false") == 0);
        const char *datalog = Attribute(attributes, "datalogpath");
        datalogPath_ = datalog != nullptr ? Cut(datalog, ICMP_PROFILE_TEXT_MAX) : std::string();
        // Text between two icmpelements also lands in xml_, so it is emptied here at the start
        // tag; in ResetElement, at the end tag, it would be too early.
        xml_.clear();
    } else if (element != kType) {
        std::string tag = "<" + (element == kFields ? std::string("fields") : element);
        for (int i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2)
            tag += std::string(" ") + attributes[i] + "=\"" + attributes[i + 1] + "\"";
        tag += ">";
        AppendXml(tag, false);
        const char *fields = identifierChecksumFields != nullptr ? identifierChecksumFields : "";
        // The list is searched for the tag name as a plain substring. The answer stands until a
        // later start tag changes it, since End leaves counting_ alone.
        counting_ = strstr(fields, name) != nullptr;
        ICMP_LOG(LumoZepMSG_DEBUG, "Identifier checksum looking for '%s' in '%s'", name, fields);
    }
    // Any name containing "element", so parameterelement as well as icmpelement, restarts the
    // checksum and overrides the counting_ just set; the sum stored with the query covers what
    // came after the last such tag.
    if (element.find("element") != std::string::npos) {
        checksum_ = 0;
        counting_ = false;
    }
    const bool inEntry = Ancestor(1) == kElement;
    if (element == "discretevalueclassification" && inEntry) {
        StartRule(attributes);
    } else if (element == "parameterelement" && inEntry) {
        const char *type = Attribute(attributes, "type");
        const char *pname = Attribute(attributes, "name");
        const char *value = Attribute(attributes, "value");
        // Type form gives name=value and head gives name:value, so a form parameter q with value 1
        // becomes the token "q=1"; another type, or none, adds no token.
        const char *joiner = type == nullptr ? nullptr : strcmp(type, "form") == 0 ? "=" : strcmp(type, "head") == 0 ? ":" : nullptr;
        if (joiner != nullptr)
            AppendToken(std::string(pname != nullptr ? pname : "") + joiner + (value != nullptr ? value : ""));
    }
}

void IcmpReader::Text(const char *text, int length)
{
    if (skipping_ || stack_.empty() || length <= 0)
        return;
    std::string escaped;
    escaped.reserve(size_t(length));
    // Expat has already decoded the entity, so the ampersand is written out again for the rebuilt
    // XML, and the checksum counts all five characters. The frame keeps the decoded text.
    for (int i = 0; i < length; ++i) {
        if (text[i] == '&')
            escaped += "&amp;";
        else
            escaped += text[i];
    }
    AppendXml(escaped, true);
    Frame &frame = stack_.back();
    frame.hadText = true;
    // Expat may deliver one text in several pieces, so each is appended, up to kFrameTextMax bytes
    // in all.
    const size_t room = kFrameTextMax - frame.text.size();
    frame.text.append(text, size_t(length) > room ? room : size_t(length));
}

void IcmpReader::EndRuleChild(const Frame &frame)
{
    if (rule_ == nullptr)
        return;
    const bool empty = !frame.hadText && !frame.hadChild;
    if (frame.name == "dvcfieldname" || frame.name == "dvcvalue") {
        if (empty) {
            dvcMakeIgnoreRule(rule_);
            return;
        }
        if (rule_->condition == DVC_IGNORE)
            return;
        if (frame.name == "dvcfieldname") {
            const std::string field = Trimmed(frame.text);
            ICMP_LOG(LumoZepMSG_INFO, "Allocate fieldname - %s\n", field.c_str());
            dvcSetRuleText(&rule_->fieldName, field.c_str());
        } else {
            ICMP_LOG(LumoZepMSG_INFO, "Allocate string - %s\n", frame.text.c_str());
            dvcSetRuleValue(rule_, frame.text.c_str());
            // A minus sign makes the value a text here.
            if (frame.text.find('-') != std::string::npos)
                rule_->valueType = DVC_STRING;
        }
    } else if (frame.name == "dvcstatus") {
        rule_->status = dvcStatusFromPrefix(Trimmed(frame.text).c_str(), rule_->status);
    } else if (frame.name == "dvcdescription") {
        dvcSetRuleText(&rule_->description, frame.text.c_str());
    }
}

void IcmpReader::AddQuery()
{
    // The number is taken before anything can fail, so a dropped entry leaves a gap: if the second
    // of three active elements is too long, the others keep 1 and 3.
    const int number = ++entryCounter_;
    if (entryOverflow_) {
        ICMP_LOG(LumoZepMSG_ERROR,
                 "Ignoring entry at line %d of configuration file %s - its fields are longer than %d characters",
                 entryLine_, path_.c_str(), ICMP_ENTRY_TEXT_MAX);
        return;
    }
    IcmpQueryPtr query(allocQuery(profile_.c_str()));
    if (query == nullptr) {
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to create query list ");
        post_status_event("Out of memory.", 4, "VDX");
        return;
    }
    query->entryNumber = number;
    query->fileLine = entryLine_;
    query->configFile = path_;
    query->entryText = entryText_;
    query->dvc = rules_;
    // The query holds the rules now; without this ResetElement would free them under it.
    rules_ = nullptr;
    rule_ = nullptr;
    query->contact = contact;
    query->description = description_;
    query->elementXml = xml_;
    query->datalogpath = datalogPath_;
    query->consecutiveFailures = -1;
    char text[32];
    // Ten digits with leading zeros, so 1234 gives 0000001234 between the comment marks and all
    // these texts have the same length.
    snprintf(text, sizeof text, "<!--%10.10u-->", checksum_);
    query->identifierChecksum = text;
    ICMP_LOG(LumoZepMSG_DEBUG, "Identifier Checksum is %u '%s'", checksum_, text);
    hosts_->push_back(std::move(query));
}

void IcmpReader::End(const char *name)
{
    if (skipping_ || stack_.empty())
        return;
    const std::string element = name;
    if (stack_.size() == 1) {
        skipping_ = true;
        stack_.clear();
        return;
    }
    AppendXml("</" + (element == kFields ? std::string("fields") : element) + ">", false);
    const Frame frame = stack_.back();
    // A copy, since Ancestor returns a reference into stack_ and parent is still compared after
    // the pop.
    const std::string parent = Ancestor(1);
    // Field order in the profile is token order, and the description is kept apart from the
    // tokens. An empty field adds nothing unless it is one of the four named below, which add an
    // empty pair of quotes and so keep their place in the line.
    if (parent == kFields && Ancestor(2) == kElement) {
        if (element == "description") {
            description_ = Cut(frame.text, ICMP_PROFILE_TEXT_MAX);
        } else if (frame.hadText) {
            AppendToken(frame.text);
            if (element == "oidgroupname")
                oidGroup_ = Cut(frame.text, ICMP_PROFILE_TEXT_MAX);
        } else if (!frame.hadChild && (element == "regexp" || element == "username" || element == "password" ||
                                       element == "extra")) {
            AppendToken("");
        }
    } else if (parent == "discretevalueclassification" && Ancestor(2) == kElement) {
        EndRuleChild(frame);
    } else if (element == "defaultdvcstatus" && parent == kElement) {
        if (EnsureHolder())
            rules_->defaultStatus = dvcStatusFromPrefix(Trimmed(frame.text).c_str(), rules_->defaultStatus);
    } else if (element == "discretevalueclassification" && parent == kElement) {
        // A rule that closes without a field name or a value has nothing to compare, so it becomes
        // an ignore rule.
        if (rule_ != nullptr && rule_->condition != DVC_IGNORE && (rule_->fieldName == nullptr || rule_->value == nullptr))
            dvcMakeIgnoreRule(rule_);
        rule_ = nullptr;
    }
    stack_.pop_back();
    if (element == kElement && parent == kType) {
        if (active_) {
            AddQuery();
        } else {
            for (DvcCondition *c = rules_ != nullptr ? rules_->first : nullptr; c != nullptr; c = c->next)
                ICMP_LOG(LumoZepMSG_INFO, "Freeing DVC string fieldname %s\n", c->fieldName != nullptr ? c->fieldName : "");
        }
        // Also frees the rules of an inactive or dropped element, which no query took over.
        ResetElement();
    }
}

void XMLCALL OnStart(void *data, const XML_Char *name, const XML_Char **attributes)
{
    static_cast<IcmpReader *>(data)->Start(name, attributes);
}

void XMLCALL OnText(void *data, const XML_Char *text, int length)
{
    static_cast<IcmpReader *>(data)->Text(text, length);
}

void XMLCALL OnEnd(void *data, const XML_Char *name) { static_cast<IcmpReader *>(data)->End(name); }

} // namespace

int readProfileQueries(FILE *file, const char *profile, const char *path, IcmpHostList *hosts)
{
    if (file == nullptr || hosts == nullptr)
        return -1;
    auto contact = std::make_shared<QueryContact>();
    xml_read_contact(file, contact.get(), 0); // rewinds the file in every case

    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        ICMP_LOG(LumoZepMSG_ERROR, "Unable to create query list ");
        return -1;
    }
    // Queries gather in a list of their own, so a profile that breaks off halfway adds none of
    // them to hosts.
    IcmpHostList read;
    IcmpReader reader(profile, path, &read, parser);
    // Set before parsing starts, because AddQuery copies this pointer into each query; they all
    // share the one contact.
    reader.contact = contact;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    ICMP_LOG(LumoZepMSG_INFO, "start xml parsing....");
    std::vector<char> block(PROFILE_BLOCK_SIZE);
    bool failed = false;
    for (;;) {
        const size_t n = fread(block.data(), 1, block.size(), file);
        // A short read marks the end. If the file is exactly two blocks long, the third read
        // returns 0 bytes and XML_Parse is called with length 0 and the final flag, which expat
        // needs to check that the document is complete.
        const bool last = n < block.size();
        if (XML_Parse(parser, block.data(), int(n), last ? 1 : 0) == XML_STATUS_ERROR) {
            failed = true;
            break;
        }
        if (last)
            break;
    }
    XML_ParserFree(parser);
    ICMP_LOG(LumoZepMSG_INFO, "end xml parsing....");
    if (failed) {
        ICMP_LOG(LumoZepMSG_WARNING, "Failed to parse profile's monitor details");
        return -1;
    }
    for (IcmpQueryPtr &query : read)
        hosts->push_back(std::move(query));
    return 0;
}
