// Shared pieces of the forwarding tests and their monitor driver: a
// temporary install directory, a test's query node with rules, and one poll.
#ifndef LUMO_TEST_FORWARD_SUPPORT_H
#define LUMO_TEST_FORWARD_SUPPORT_H

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Dvc.h"
#include "ElementList.h"
#include "LumoForward.h"
#include "QueryNode.h"
#include "TempTree.h"

namespace lumo::test {

// A temporary directory with var/vdx inside (no log folder: the message log
// stays where the test sends it); removed with its contents.
class TempHome : public testsupport::TempDir {
public:
    TempHome() : TempDir("lumo_forward") { std::filesystem::create_directories(File("var/vdx")); }
    const std::string &Path() const { return path(); }
    std::string File(const std::string &name) const { return TempDir::Path(name); }
};

// The node layout of the test monitor: no name-value tokens.
inline const QueryLayout &TestLayout()
{
    static const QueryLayout layout = {"ftest", 0, 0, 0, 0, 0, -1, 20, 26, 1};
    return layout;
}

// One rule: `field` `condition` `value` offers `status` for group `group`.
inline void AddRule(DvcHolder *holder, int group, const char *field, int condition,
                    const char *value, int status, const char *description)
{
    DvcCondition *rule = dvcHolderAddRule(holder);
    rule->groupLabel = group;
    rule->condition = condition;
    rule->status = status;
    dvcSetRuleText(&rule->fieldName, field);
    dvcSetRuleText(&rule->description, description);
    dvcSetRuleValue(rule, value);
}

// A test of host `host` polled every 60 s, with `retests` failure retests
// and the rules: totalTime > 5 FAILED, else totalTime > 2 MARGINAL, else
// GOOD.
inline QueryNode *MakeTestNode(const char *host, const char *retests)
{
    QueryNode *node = init_query_node(26, &TestLayout());
    if (node == nullptr)
        return nullptr;
    query_node_set(node, QUERY_SLOT_PROFILE, "shop");
    query_node_set(node, QUERY_SLOT_FILE, "/profiles/shop.xml");
    query_node_set(node, QUERY_SLOT_DESCRIPTION, "front page");
    query_node_set(node, QUERY_SLOT_HOST, host);
    query_node_set(node, QUERY_SLOT_TIMEOUT, "30");
    query_node_set(node, QUERY_SLOT_POLL_INTERVAL, "60");
    query_node_set(node, QUERY_SLOT_RETESTS, retests);
    query_node_set(node, QUERY_SLOT_RETEST_INTERVAL, "10");
    query_node_set(node, QUERY_SLOT_EXTRA, "rack 7");
    node->dvc = dvcHolderCreate(DVC_GOOD);
    AddRule(node->dvc, 1, "totalTime", DVC_GT, "5", DVC_FAILED, "slower than 5 s");
    AddRule(node->dvc, 2, "totalTime", DVC_GT, "2", DVC_MARGINAL, "slower than 2 s");
    return node;
}

using Elements = std::vector<std::pair<std::string, std::string>>;

// One poll of `node`: init_elements, the measurements, forward_elements.
inline bool ForwardPoll(QueryNode *node, const Elements &measured)
{
    List list = nullptr;
    if (init_elements(&list, 0, node) != 0)
        return false;
    for (const auto &e : measured)
        list_pairs_add(&list, e.first.c_str(), e.second.c_str(), 1);
    forward_elements(&list, node);
    list_pairs_free(list);
    return true;
}

} // namespace lumo::test

#endif
