// The state of one main pass of the profile reader (expat user data).
#ifndef LUMO_PROFILE_READER_STATE_H
#define LUMO_PROFILE_READER_STATE_H

#include <expat.h>

#include <string>
#include <vector>

#include "Dvc.h"
#include "List.h"
#include "QueryNode.h"
#include "RegexpCollection.h"

namespace lumo_profile {

// One open element: its name and its text, joined from every piece expat
// delivers, so the text is decoded and checked whole at the end tag.
struct ElementFrame {
    std::string name;
    std::string text;
    bool had_text = false;  // character data arrived for this element
    bool had_child = false; // a child element started inside it
    bool crypt = false;     // its own crypt="true": the text is Base64
    bool overflow = false;  // text beyond what any field may hold
};

class ProfileReaderState {
public:
    ProfileReaderState(const char *profile, const char *path, const QueryLayout &layout, List result,
                       const QueryContact &contact);
    ~ProfileReaderState();
    ProfileReaderState(const ProfileReaderState &) = delete;
    ProfileReaderState &operator=(const ProfileReaderState &) = delete;

    void set_parser(XML_Parser parser) { parser_ = parser; }
    bool done() const { return done_; }

    void StartElement(const char *name, const char **attributes);
    void CharacterData(const char *text, int length);
    void EndElement(const char *name);

private:
    // Name of the k-th enclosing element of the innermost one (0: itself),
    // or "" above the section.
    const std::string &Ancestor(size_t k) const;

    void StartTest(const char **attributes);
    void StartProxyDetails(const char **attributes, bool direct);
    void StartDns(const char **attributes);
    void StartRule(const char **attributes);
    void StartExpression(const char **attributes);
    void AddParameter(const ElementFrame &frame, const char **attributes);

    void EndField(const ElementFrame &frame);
    void EndProxyChild(const ElementFrame &frame);
    void EndRuleChild(const ElementFrame &frame);
    void EndRule();
    void EndExpression(const ElementFrame &frame);
    void EndDefaultStatus(const ElementFrame &frame);
    void FinishTest();
    void NewQuery();
    void ResetTest();

    std::string FrameText(const ElementFrame &frame) const;
    void EmitPendingProxy(std::string &dest);
    size_t QueryLength() const;
    bool EnsureHolder();
    void OutOfMemory(const char *what);

    std::string profile_;
    std::string path_;
    const QueryLayout layout_;
    List result_;
    QueryContact contact_;
    XML_Parser parser_ = nullptr;

    std::string section_;
    std::string test_;
    std::string fields_;
    std::vector<ElementFrame> stack_;
    bool outside_ = true;
    bool done_ = false;

    int counter_ = 0;
    std::string datalog_path_;

    // The test being read.
    bool active_ = true;
    int proxy_flag_ = 0; // 0 none, 1 "true", 2 "false", 3 emitted
    std::string main_tokens_;
    std::string proxy_tokens_;
    bool query_overflow_ = false;
    std::string description_;
    std::string oid_group_;
    DvcHolder *rules_ = nullptr;
    DvcCondition *rule_ = nullptr;
    RegexpCollection *regexps_ = nullptr;
    std::string expression_name_;
};

} // namespace lumo_profile

#endif
