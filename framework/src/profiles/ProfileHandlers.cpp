// The main pass of the profile reader: what each element of a test
// contributes to its query text, description, rules and regular expressions.
#include <cstdlib>
#include <cstring>

#include "LumoStatus.h"
#include "LumoZepMsg.h"
#include "ProfileReader.h"
#include "ProfileReaderInternal.h"
#include "ProfileReaderState.h"

namespace lumo_profile {

namespace {

// Empty fields that still take their position (an empty token).
const char *const kKeptEmptyFields[] = {
    "extra",          "email",           "loginhost",      "formname",          "sslcertificatefile",
    "sslkeyfile",     "sslkeypassword",  "calledstation",  "callingstation",    "sharedsecret",
    "authentication_type", "domain",     "username",       "password",          "saslrealm",
    "vpn",            "probeid",         "localip",        "querytype",         "script",
    "requesttype",    "accountsessionid", "accountstatustype", "accountsessiontime", "nasip",
    "nasport",
};

// Compared with the ancestor three levels up from a parameterelement or a child of proxydetails.
// On a match the parameter stays out of the query, and so does a proxy child that is not the
// test's own.
const char kTransx[] = "transxelement";
// One byte more than the longest query accepted. A plain field cut at this size is thus still too
// long for NewQuery, so a truncated value cannot pass as a complete one.
const size_t kFrameTextMax = PROFILE_QUERY_MAX + 1;

// The comparison is exact and case-sensitive. A name missing from the table yields no token when
// its element is empty, which moves the tokens after it one position forward, so changing the
// table changes the token layout.
bool KeepsEmptyToken(const std::string &name)
{
    for (const char *kept : kKeptEmptyFields) {
        if (name == kept)
            return true;
    }
    return false;
}

// Expat passes attributes as name, value, name, value and a closing null, hence the step of two.
// The result points into expat's own memory and holds only during the start tag callback, so
// callers copy what they keep. Null means the attribute is absent, which differs from an empty
// value.
const char *Attribute(const char **attributes, const char *name)
{
    for (int i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        if (strcmp(attributes[i], name) == 0)
            return attributes[i + 1];
    }
    return nullptr;
}

// The limit counts bytes, not characters.
std::string Cut(const std::string &text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }

// "true" and "false" pass; anything else warns and counts as "false".
const char *BooleanToken(const char *value, const char *warning)
{
    // The result is a string literal, so nobody frees it. The warning text is used as a format and
    // needs exactly one %s, for the rejected value.
    if (strcmp(value, "true") == 0)
        return "true";
    if (strcmp(value, "false") != 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, warning, value);
    return "false";
}

} // namespace

// The three element names come from the layout's type name: "http" gives the section "http", the
// test element "httpelement" and the field container "httpfields". The handlers recognise elements
// by comparing with these, so one reader serves every layout.
ProfileReaderState::ProfileReaderState(const char *profile, const char *path, const QueryLayout &layout,
                                       List result, const QueryContact &contact)
    : profile_(profile != nullptr ? profile : ""), path_(path != nullptr ? path : ""), layout_(layout),
      result_(result), contact_(contact), section_(layout.type_name),
      test_(std::string(layout.type_name) + "element"), fields_(std::string(layout.type_name) + "fields")
{
}

// Frees the rules and expressions of a test that was still open when parsing stopped, for example
// on malformed XML. Those of stored tests belong to their nodes by then.
ProfileReaderState::~ProfileReaderState() { ResetTest(); }

// Level 0 is the innermost open element and level 1 its parent. With http, httpelement and
// httpfields open, Ancestor(1) is "httpelement" and Ancestor(3) is the empty name, so callers can
// ask for any level without checking the depth. The reference is valid only until the stack
// changes.
const std::string &ProfileReaderState::Ancestor(size_t k) const
{
    static const std::string kNone;
    return k < stack_.size() ? stack_[stack_.size() - 1 - k].name : kNone;
}

void ProfileReaderState::OutOfMemory(const char *what)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s - Out of memory", what);
    post_status_event("Out of memory.", 4, "VDX");
}

// Length of the query as NewQuery will join it: main tokens of 10 bytes and proxy tokens of 5 give
// 16, because one blank goes between them. If just one part has text, no blank is counted.
size_t ProfileReaderState::QueryLength() const
{
    size_t length = main_tokens_.size() + proxy_tokens_.size();
    if (!main_tokens_.empty() && !proxy_tokens_.empty())
        ++length;
    return length;
}

// The crypt attribute stands for Base64 text, which decrypt_field decodes. The decoded buffer is
// the caller's to free, so it is copied into a string first.
std::string ProfileReaderState::FrameText(const ElementFrame &frame) const
{
    if (!frame.crypt || !frame.had_text)
        return frame.text;
    char *decoded = decrypt_field(frame.text.c_str(), frame.text.size());
    // Text that does not decode, such as a single character, is used as written, so a plain value
    // marked crypt="true" does not lose the test.
    if (decoded == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Decryption of field [%s] failed - using as is", frame.name.c_str());
        return frame.text;
    }
    std::string text(decoded);
    free(decoded);
    return text;
}

// proxy_flag_ holds the useproxy state: 0 is no attribute, 1 a pending "true", 2 a pending "false"
// and 3 already written. Moving to 3 makes repeated calls harmless, so each child of proxydetails
// may call this and the token still appears once per test.
void ProfileReaderState::EmitPendingProxy(std::string &dest)
{
    if (proxy_flag_ == 1 || proxy_flag_ == 2) {
        AppendQuotedToken(dest, proxy_flag_ == 1 ? "true" : "false");
        proxy_flag_ = 3;
    }
}

// The holder is made on first need, so a test with neither rules nor a default status keeps a null
// rules_ and its node gets a null dvc.
bool ProfileReaderState::EnsureHolder()
{
    if (rules_ == nullptr && (rules_ = dvcHolderCreate(DVC_UNKNOWN)) == nullptr) {
        OutOfMemory("Failed to create service level rules");
        return false;
    }
    return true;
}

// Runs at the start and end of a test and from the destructor, so it must cope with every stage of
// a half-read test. The counter and datalog_path_ are not per-test state here and survive it.
void ProfileReaderState::ResetTest()
{
    active_ = true;
    proxy_flag_ = 0;
    main_tokens_.clear();
    proxy_tokens_.clear();
    query_overflow_ = false;
    description_.clear();
    oid_group_.clear();
    freeDvcHolder(rules_);
    rules_ = nullptr;
    // rule_ points into the holder just freed and owns nothing, so it has to be dropped together
    // with it.
    rule_ = nullptr;
    regexpCollectionDestroy(&regexps_);
    expression_name_.clear();
}

// ---- Start tags ----

void ProfileReaderState::StartElement(const char *name, const char **attributes)
{
    // Expat may still deliver a few callbacks after it has been told to stop, so the flag is
    // checked here as well.
    if (done_)
        return;
    // Everything before the section's start tag is skipped, at whatever depth the tag stands. The
    // section element itself then goes on to be pushed, so it is the bottom of the stack, and
    // EndElement relies on that to notice its end.
    if (outside_) {
        if (section_ != name)
            return;
        outside_ = false;
    }
    // Lets the end handlers tell a container from an empty element: only an element with neither
    // text nor children counts as empty.
    if (!stack_.empty())
        stack_.back().had_child = true;
    stack_.push_back(ElementFrame{});
    ElementFrame &frame = stack_.back();
    frame.name = name;
    const char *crypt = Attribute(attributes, "crypt");
    frame.crypt = crypt != nullptr && strcmp(crypt, "true") == 0;

    // The section itself has the empty name as parent. Names that could also occur elsewhere are
    // matched together with their parent, while proxydetails, dnselement and parameterelement are
    // accepted at any depth and sorted out by their own handlers.
    const std::string &parent = Ancestor(1);
    if (frame.name == test_ && parent == section_)
        StartTest(attributes);
    else if (frame.name == "proxydetails")
        StartProxyDetails(attributes, parent == test_);
    else if (frame.name == "dnselement")
        StartDns(attributes);
    else if (frame.name == "discretevalueclassification" && parent == test_)
        StartRule(attributes);
    else if (frame.name == "expression" && parent == "regexpcollection")
        StartExpression(attributes);
    else if (frame.name == "parameterelement")
        AddParameter(frame, attributes);
}

// An absent active attribute leaves the test active, as ResetTest set it; a value other than
// "true" or "false" turns it off. The children of an inactive test are still read, and FinishTest
// then drops the result.
void ProfileReaderState::StartTest(const char **attributes)
{
    ResetTest();
    const char *element = test_.c_str();
    if (const char *active = Attribute(attributes, "active")) {
        if (strcmp(active, "true") == 0) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Element %s found and is active", element);
        } else if (strcmp(active, "false") == 0) {
            active_ = false;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Element %s found and is inactive", element);
        } else {
            active_ = false;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Element %s found and is invalid - deactivating", element);
        }
    }
    // Kept until another test brings its own datalogpath, since ResetTest leaves it alone.
    if (const char *datalog = Attribute(attributes, "datalogpath"))
        datalog_path_ = Cut(datalog, PROFILE_TEXT_MAX);

    // The value is only remembered here. Its token is written by EmitPendingProxy when a child of
    // proxydetails ends, so a test without such children gets no useproxy token.
    if (test_ == "httpelement" || test_ == "httpselement") {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy %s element checking for proxy attribute", element);
        if (const char *useproxy = Attribute(attributes, "useproxy")) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy found useproxy attribute");
            if (strcmp(useproxy, "true") == 0) {
                LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy found useproxy attribute its true");
                proxy_flag_ = 1;
            } else {
                if (strcmp(useproxy, "false") == 0)
                    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy found useproxy attribute its false");
                else
                    LumoZepMsgLog(LumoZepMSG_WARNING, "Value for useproxy invalid: %s - using false", useproxy);
                proxy_flag_ = 2;
            }
        }
    }
}

// Runs at the start tag, so the nocache token comes before those of the children, including the
// pending useproxy token. With useproxy="true", nocache="false" and a first child "host", the
// proxy tokens read "false" "true" "host".
void ProfileReaderState::StartProxyDetails(const char **attributes, bool direct)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy %s element checking for proxy attributes settings", test_.c_str());
    const char *nocache = Attribute(attributes, "nocache");
    if (nocache == nullptr)
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy found nocache attribute");
    const char *token = BooleanToken(nocache, "Value for nocache invalid: %s - using false");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy found nocache attribute is %s", token);
    // Tokens of the test's own proxy details go to the proxy positions.
    AppendQuotedToken(direct ? proxy_tokens_ : main_tokens_, token);
}

// The token is written at the start tag and therefore precedes the tokens of any fields inside the
// element. Without the attribute no token is added.
void ProfileReaderState::StartDns(const char **attributes)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "DNS %s element checking for recursive lookup settings", test_.c_str());
    const char *recursive = Attribute(attributes, "recursivelookups");
    if (recursive == nullptr)
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Recursive lookup attribute found");
    const char *token = BooleanToken(recursive, "Value for recursive lookups invalid: %s - using false");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Recursive lookup attribute is %s", token);
    AppendQuotedToken(main_tokens_, token);
}

// The new rule belongs to rules_; rule_ only marks it as the one being filled until EndRule.
void ProfileReaderState::StartRule(const char **attributes)
{
    if (!EnsureHolder())
        return;
    rule_ = dvcHolderAddRule(rules_);
    // With rule_ null, EndRuleChild and EndRule skip the rest of this rule, and the test goes on
    // without it.
    if (rule_ == nullptr) {
        OutOfMemory("Failed to create service level rule");
        return;
    }
    rule_->condition = dvcConditionFromKeyword(Attribute(attributes, "dvccondition"));
    if (const char *no_match = Attribute(attributes, "dvcnotokenmatch"))
        rule_->noTokenMatch = strcmp(no_match, "yes") == 0 || strcmp(no_match, "true") == 0;
    // An ignore rule is complete at this point, so its dvcgroup attribute is not read.
    if (rule_->condition == DVC_IGNORE) {
        if (dvcMakeIgnoreRule(rule_) != 0)
            OutOfMemory("Failed to create service level rule");
        return;
    }
    // Parsing stops at the first character that is not a digit: "12a" gives 12, and "a" gives 0.
    if (const char *group = Attribute(attributes, "dvcgroup"))
        rule_->groupLabel = int(strtol(group, nullptr, 10));
}

// The name is held until the end tag, when the expression text is complete. It is cleared first
// because EndExpression can return early without clearing it, and an unnamed expression would then
// take over the previous name.
void ProfileReaderState::StartExpression(const char **attributes)
{
    expression_name_.clear();
    for (int i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "regexp ATTRIBUTES: %s", attributes[i]);
        if (strcmp(attributes[i], "name") == 0) {
            expression_name_ = Cut(attributes[i + 1], REGEXP_NAME_MAX);
            LumoZepMsgLog(LumoZepMSG_DEBUG, "regexp name is: %s", expression_name_.c_str());
        }
    }
}

// Builds one token from the attributes alone: type "form" with name "user" and value "ann" gives
// user=ann, and type "head" gives user::ann. A "dynamic" parameter is left out without a warning,
// while a missing name or any other type is logged.
void ProfileReaderState::AddParameter(const ElementFrame &frame, const char **attributes)
{
    if (Ancestor(3) == kTransx) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "parameterelement inside %s not added to the query", kTransx);
        return;
    }
    const char *type = Attribute(attributes, "type");
    const char *name = Attribute(attributes, "name");
    const char *value = Attribute(attributes, "value");
    const char *joiner = nullptr;
    if (type != nullptr && strcmp(type, "form") == 0)
        joiner = "=";
    else if (type != nullptr && strcmp(type, "head") == 0)
        joiner = "::";
    else if (type != nullptr && strcmp(type, "dynamic") == 0)
        return;
    if (joiner == nullptr || name == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "parameterelement %s ignored - %s", name != nullptr ? name : "",
                      name == nullptr ? "no name" : "no valid type");
        return;
    }

    // A missing value leaves the part after the joiner empty, as in "user=". A crypt value that
    // fails to decode goes in as written.
    std::string decoded_value = value != nullptr ? value : "";
    if (frame.crypt && value != nullptr) {
        if (char *decoded = decrypt_field(value, strlen(value))) {
            decoded_value = decoded;
            free(decoded);
        }
    }
    const std::string token = std::string(name) + joiner + decoded_value;
    // Measures the token as it will be stored. After earlier tokens, user=ann takes 11 bytes: 8 of
    // text, 2 quotes and a blank; each character that needs escaping adds one more.
    const size_t piece = QuotedTokenLength(main_tokens_, token);
    // Only this parameter is dropped and the test is kept, unlike an oversized field, which makes
    // NewQuery reject the whole test.
    if (QueryLength() + piece >= PROFILE_QUERY_LIMIT) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Total query length too large, omitting parameter=(%s)", name);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Query length so far=%d, length of parameter=%d, max total=%d",
                      int(QueryLength()), int(piece), PROFILE_QUERY_LIMIT);
        return;
    }
    AppendQuotedToken(main_tokens_, token);
}

// ---- Character data ----

void ProfileReaderState::CharacterData(const char *text, int length)
{
    // Expat may deliver one element's text in several pieces, without a terminating zero, so the
    // pieces are appended by length.
    if (done_ || outside_ || stack_.empty() || length <= 0)
        return;
    // Text goes to the innermost open element and not to its parents. Blanks and line breaks count
    // too, so an element holding a single space is not empty.
    ElementFrame &frame = stack_.back();
    frame.had_text = true;
    // The stored text never exceeds kFrameTextMax, so this subtraction cannot wrap. With 3 bytes
    // of room and a piece of 5, 3 are kept and overflow is set; later pieces then find no room and
    // add nothing.
    const size_t room = kFrameTextMax - frame.text.size();
    if (size_t(length) > room) {
        frame.overflow = true;
        length = int(room);
    }
    frame.text.append(text, size_t(length));
}

// ---- End tags ----

void ProfileReaderState::EndElement(const char *)
{
    if (done_ || outside_ || stack_.empty())
        return;
    if (stack_.size() == 1) {
        // End of the section: nothing after it is read.
        done_ = true;
        stack_.clear();
        // Stopping makes XML_Parse report an aborted parse; ParseFile takes that for success
        // because done_ is set.
        if (parser_ != nullptr)
            XML_StopParser(parser_, XML_FALSE);
        return;
    }

    // Both references point into stack_, so the handlers must finish before the element is popped.
    // The first matching branch wins, which is why an oidgroupname directly inside the fields
    // container is treated as an ordinary field.
    const ElementFrame &frame = stack_.back();
    const std::string &parent = Ancestor(1);
    if (frame.name == "expression" && parent == "regexpcollection")
        EndExpression(frame);
    else if (parent == fields_)
        EndField(frame);
    else if (parent == "proxydetails")
        EndProxyChild(frame);
    else if (frame.name == "oidgroupname")
        oid_group_ = Cut(CollectedValue(FrameText(frame)), PROFILE_TEXT_MAX);
    else if (parent == "discretevalueclassification" && Ancestor(2) == test_)
        EndRuleChild(frame);
    else if (frame.name == "defaultdvcstatus" && parent == test_)
        EndDefaultStatus(frame);
    else if (frame.name == "discretevalueclassification" && parent == test_)
        EndRule();

    // Worked out before the pop, since frame and parent are no longer valid after it. FinishTest
    // runs last, when the handlers have collected everything.
    const bool test_ends = frame.name == test_ && parent == section_;
    stack_.pop_back();
    if (test_ends)
        FinishTest();
}

// Tokens are added as the fields end, so their order in the file decides their position in the
// query. The description is the exception and goes to the node separately.
void ProfileReaderState::EndField(const ElementFrame &frame)
{
    if (frame.name == "description") {
        description_ = Cut(CollectedValue(FrameText(frame)), PROFILE_TEXT_MAX);
        return;
    }
    if (frame.had_text) {
        // The flag is needed for encoded fields: the cut text could decode to something short
        // enough to pass the length check.
        if (frame.overflow)
            query_overflow_ = true;
        AppendQuotedToken(main_tokens_, FrameText(frame));
    } else if (!frame.had_child && KeepsEmptyToken(frame.name)) {
        AppendQuotedToken(main_tokens_, "");
    }
}

// For the test's own details, with useproxy="true", a child holding "host" followed by an empty
// child gives "true" "host" "". Text in other proxy details is not added to the query.
void ProfileReaderState::EndProxyChild(const ElementFrame &frame)
{
    // Only the test's own proxy details fill the proxy positions.
    const bool direct = Ancestor(2) == test_;
    std::string &dest = direct ? proxy_tokens_ : main_tokens_;
    const bool in_transx = Ancestor(3) == kTransx;
    if (frame.had_text) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy - found proxy details");
        if (direct) {
            // The pending useproxy token has to go in before the first detail, which would
            // otherwise take its position.
            EmitPendingProxy(dest);
            if (frame.overflow)
                query_overflow_ = true;
            AppendQuotedToken(dest, FrameText(frame));
        }
    }
    // Inside a transxelement, empty children of nested proxy details add nothing. Elsewhere they
    // keep their position with an empty token; the flag call here does nothing if the branch above
    // already wrote it.
    if (!in_transx) {
        EmitPendingProxy(dest);
        if (!frame.had_text && !frame.had_child)
            AppendQuotedToken(dest, "");
    }
}

// Handles the children in whatever order they come. Status and description are stored for an
// ignore rule too, but its field name and value are not.
void ProfileReaderState::EndRuleChild(const ElementFrame &frame)
{
    if (rule_ == nullptr)
        return;
    const bool empty = !frame.had_text && !frame.had_child;
    const bool ignore = rule_->condition == DVC_IGNORE;
    if (frame.name == "dvcfieldname" || frame.name == "dvcvalue") {
        // An empty field name or value turns the whole rule into an ignore rule, even if the other
        // one was already stored.
        if (empty) {
            if (dvcMakeIgnoreRule(rule_) != 0)
                OutOfMemory("Failed to create service level rule");
            return;
        }
        if (ignore)
            return;
        // A field name loses blanks at both ends, while a value loses only leading line breaks, so
        // its spaces take part in the comparison text: "\n load " becomes "load" as a name and "
        // load " as a value.
        if (frame.name == "dvcfieldname") {
            const std::string field = Trimmed(FrameText(frame));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Allocate fieldname - %s\n", field.c_str());
            if (dvcSetRuleText(&rule_->fieldName, field.c_str()) != 0)
                OutOfMemory("Failed to store service level rule field name");
        } else {
            const std::string value = CollectedValue(FrameText(frame));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Allocate string - %s\n", value.c_str());
            if (dvcSetRuleValue(rule_, value.c_str()) != 0)
                OutOfMemory("Failed to store service level rule value");
        }
    } else if (frame.name == "dvcstatus") {
        rule_->status = dvcStatusFromPrefix(Trimmed(FrameText(frame)).c_str(), rule_->status);
    } else if (frame.name == "dvcdescription") {
        if (dvcSetRuleText(&rule_->description, CollectedValue(FrameText(frame)).c_str()) != 0)
            OutOfMemory("Failed to store service level rule description");
    }
}

void ProfileReaderState::EndRule()
{
    // A rule whose field-name or value element is missing cannot be
    // evaluated. Only an empty element makes an ignore rule; a missing one
    // leaves the rule without a field name, which the classification reports
    // as corrupt data (UNKNOWN) rather than skipping it in silence.
    if (rule_ != nullptr && rule_->condition != DVC_IGNORE && (rule_->fieldName == nullptr || rule_->value == nullptr)) {
        // counter_ is still the number NewQuery will give this test if it is active, because it
        // advances only there.
        LumoZepMsgLog(LumoZepMSG_WARNING, "Service level rule without %s at line %d",
                      rule_->fieldName == nullptr ? "dvcfieldname" : "dvcvalue", counter_);
        // Clearing the name makes a missing value look the same as a missing name. The pointer
        // must become null because the rule stays in the holder, which is used and freed later.
        free(rule_->fieldName);
        rule_->fieldName = nullptr;
    }
    rule_ = nullptr;
}

void ProfileReaderState::EndDefaultStatus(const ElementFrame &frame)
{
    // A default that comes before the first rule still applies: the holder
    // is made here when the test has none yet.
    if (!EnsureHolder())
        return;
    rules_->defaultStatus = dvcStatusFromPrefix(Trimmed(FrameText(frame)).c_str(), rules_->defaultStatus);
}

// The text is taken as collected, with no decoding or trimming, because blanks and line breaks can
// be part of a pattern.
void ProfileReaderState::EndExpression(const ElementFrame &frame)
{
    if (!layout_.keeps_regexps)
        return;
    // Created at the first expression, so a test without any hands a null collection to its node.
    if (regexps_ == nullptr && (regexps_ = regexpCollectionCreate(REGEXP_COLLECTION_MAX)) == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "xml_read_config: %s: couldn't initialise regular expression collection",
                      path_.c_str());
        return;
    }
    const std::string expression = Cut(frame.text, REGEXP_EXPRESSION_MAX);
    if (regexpCollectionAdd(regexps_, expression_name_.c_str(), expression.c_str()) != 1)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "regexp %s not added: the test has %d already", expression_name_.c_str(),
                      regexps_->count);
    expression_name_.clear();
}

// ResetTest must come after NewQuery: it frees whatever NewQuery did not hand to a node, which
// covers inactive and rejected tests alike.
void ProfileReaderState::FinishTest()
{
    if (active_)
        NewQuery();
    ResetTest();
}

// ---- Test completion ----

void ProfileReaderState::NewQuery()
{
    // The number is taken before any check, so a rejected test still uses one up: if this is test
    // 4, the next active test is 5 either way. Inactive tests never get here and take no number.
    const int line = counter_++;
    // Proxy tokens come last, where the layout expects them, wherever the
    // proxy details stood among the test's children.
    std::string query = main_tokens_;
    if (!proxy_tokens_.empty())
        query += (query.empty() ? "" : " ") + proxy_tokens_;
    if (query_overflow_ || query.size() > PROFILE_QUERY_MAX) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Parse error in config file at line %d - Query too long (%d characters, max %d)",
                      line, int(query.size()), PROFILE_QUERY_MAX);
        return;
    }

    bool too_few = false;
    // With a classifying layout this also rewrites query into core, proxy, name-value and special
    // tokens, in that order, and the rewritten text is what the node stores. A negative count
    // means the tokens did not fit.
    const int count = TokeniseQuery(query, layout_, &too_few);
    if (count < 0 || too_few) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Parse error in config file at line %d - Not enough fields %d %d %d", line,
                      count + 19, layout_.reported_fields, 19);
        return;
    }

    QueryNode *node = init_query_node(count + layout_.tally_base, &layout_);
    if (node == nullptr) {
        OutOfMemory("Failed to create query node");
        return;
    }
    const std::string line_text = std::to_string(line);
    // The chain stops at the first slot that cannot be set, and the node is then discarded as a
    // whole.
    bool stored = query_node_set(node, QUERY_SLOT_LINE, line_text.c_str()) == 0 &&
                  query_node_set(node, QUERY_SLOT_FILE, path_.c_str()) == 0 &&
                  query_node_set(node, QUERY_SLOT_QUERY, query.c_str()) == 0 &&
                  query_node_set(node, QUERY_SLOT_DESCRIPTION, description_.c_str()) == 0 &&
                  query_node_set(node, QUERY_SLOT_DATALOG_PATH, datalog_path_.c_str()) == 0 &&
                  query_node_set(node, QUERY_SLOT_PROFILE, profile_.c_str()) == 0;
    if (stored) {
        // Each node gets its own copy of the contact, so nodes do not depend on the reader or on
        // each other.
        node->contact = static_cast<QueryContact *>(malloc(sizeof(QueryContact)));
        stored = node->contact != nullptr;
        if (stored)
            *node->contact = contact_;
    }
    if (!stored) {
        // The node does not hold the rules or expressions yet, so freeing it leaves them to
        // ResetTest and nothing is released twice.
        free_query_node(node);
        OutOfMemory("Failed to fill query node");
        return;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Profile: %s", profile_.c_str());
    node->consecutive_failures = -1;
    // Ownership moves to the node once no later step can reject the test. Setting the members to
    // null keeps ResetTest from freeing what the node now uses.
    node->dvc = rules_;
    rules_ = nullptr;
    rule_ = nullptr;
    if (layout_.keeps_regexps) {
        node->regexps = regexps_;
        regexps_ = nullptr;
    }
    // Appending at the tail keeps the tests in file order.
    ListInsertAfter(result_, node, ListTail(result_));
    LumoZepMsgLog(LumoZepMSG_INFO, "Added %s test %d (%d tokens)", layout_.type_name, line, count);
}

} // namespace lumo_profile
