// Query node records: creation with room for every fixed slot, bounds-checked
// slot access, and freeing by slot kind.
#include "QueryNode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ElementList.h"
#include "LumoZepMsg.h"

extern "C" {

// Creates, reads, writes and frees query nodes: records that hold an array of heap strings indexed
// by slot number plus a few typed members. init_query_node sizes the array from a token tally and
// a layout. The get, take and set functions then screen slot numbers through IsTextSlot, which
// refuses those out of range and those whose data lives in typed members. The running slot is
// handled before that check, as text "1" or "0" translated to and from an atomic flag. A node owns
// its strings and attached data, and free_query_node releases them together.
const QueryLayout QUERY_LAYOUT_HTTPS = {"https", 1, 18, 8, 26, 26, 48, QUERY_TALLY_BASE, 47, 1};
const QueryLayout QUERY_LAYOUT_HTTP = {"http", 1, 15, 8, 23, 23, 45, QUERY_TALLY_BASE, 44, 1};
const QueryLayout QUERY_LAYOUT_RPING = {"rping", 0, 0, 0, 12, 13, -1, QUERY_TALLY_BASE, 34, 0};

} // extern "C"

namespace {

// The data for these slot numbers sits in members of the node, so text access through the array is
// refused for them. A new typed member needs its slot added here, or callers could store text that
// nothing reads.
bool IsTypedSlot(int slot)
{
    switch (slot) {
    case QUERY_SLOT_RUNNING:
    case QUERY_SLOT_FIRST_POLL:
    case QUERY_SLOT_DVC:
    case QUERY_SLOT_CONTACT:
    case QUERY_SLOT_PREVIOUS:
    case QUERY_SLOT_FAILURES:
    case QUERY_SLOT_REGEXPS:
        return true;
    default:
        return false;
    }
}

bool IsTextSlot(const QueryNode *node, int slot)
{
    return node != nullptr && slot >= 0 && slot < node->slot_count && !IsTypedSlot(slot);
}

char *DecimalText(int value)
{
    // Sixteen bytes are enough for a 32-bit int: sign, ten digits and terminator take 12.
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%d", value);
    return strdup(buffer);
}

} // namespace

extern "C" QueryNode *init_query_node(int token_tally, const QueryLayout *layout)
{
    if (layout == nullptr || token_tally < 0)
        return nullptr;
    // With a negative first_nvp the pairs start at token_tally itself, so a tally of 13 gives a
    // stored count of 13 - 13 = 0.
    const int first_nvp = layout->first_nvp < 0 ? token_tally : layout->first_nvp;
    if (token_tally < first_nvp)
        return nullptr;

    LumoZepMsgLog(LumoZepMSG_DEBUG, "Initialising node token_tally %d first_nvp %d", token_tally,
                  first_nvp);

    auto *node = static_cast<QueryNode *>(ListAlloc(sizeof(QueryNode)));
    if (node == nullptr)
        return nullptr;
    // Zeroing comes before anything can fail, because free_query_node must be able to run on a
    // half-built node and skip what is still null.
    memset(node, 0, sizeof *node);
    node->token_tally = token_tally;
    node->first_nvp = first_nvp;
    // The highest index needed, plus one to make it a count. A short query thus still has room for
    // the layout's fixed slots; a tally of 60 above the other two gives 61 slots, 0 to 60.
    node->slot_count = std::max({token_tally, layout->highest_slot, int(QUERY_SLOT_DATALOG_PATH)}) + 1;
    node->first_poll = 1;
    node->consecutive_failures = -1;
    node->slots = static_cast<char **>(calloc(size_t(node->slot_count), sizeof(char *)));
    if (node->slots == nullptr) {
        ListFree(node, nullptr);
        return nullptr;
    }
    node->slots[QUERY_SLOT_LAST_START] = static_cast<char *>(calloc(QUERY_LAST_START_SIZE, 1));
    node->slots[QUERY_SLOT_NVP_COUNT] = DecimalText(token_tally - first_nvp);
    node->slots[QUERY_SLOT_FIRST_NVP] = DecimalText(first_nvp);
    if (node->slots[QUERY_SLOT_LAST_START] == nullptr || node->slots[QUERY_SLOT_NVP_COUNT] == nullptr ||
        node->slots[QUERY_SLOT_FIRST_NVP] == nullptr) {
        free_query_node(node);
        return nullptr;
    }
    return node;
}

extern "C" void free_query_node(QueryNode *node)
{
    if (node == nullptr)
        return;
    if (node->slots != nullptr) {
        for (int slot = 0; slot < node->slot_count; ++slot)
            free(node->slots[slot]);
        free(node->slots);
    }
    freeDvcHolder(node->dvc);
    free(node->contact);
    if (node->previous != nullptr)
        list_pairs_free(node->previous);
    regexpCollectionDestroy(&node->regexps);
    // The data is opaque here, so only the callback stored beside it can release it.
    if (node->monitor_data != nullptr && node->monitor_data_free != nullptr)
        node->monitor_data_free(node->monitor_data);
    ListFree(node, nullptr);
}

extern "C" void free_query_node_item(void *node, void *)
{
    free_query_node(static_cast<QueryNode *>(node));
}

extern "C" void free_query_list(List list)
{
    if (list != nullptr)
        ListDestroy(list, free_query_node_item, nullptr);
}

// The result belongs to the node, or is a literal for the running slot, so callers must not free
// it. It lasts until the slot is replaced or the node freed. Null can mean an empty slot or a
// refused one.
extern "C" const char *query_node_get(const QueryNode *node, int slot)
{
    if (node != nullptr && slot == QUERY_SLOT_RUNNING)
        return query_node_running(node) ? "1" : "0";
    if (!IsTextSlot(node, slot))
        return nullptr;
    return node->slots[slot];
}

// On 0 the node has taken over `text`, which must come from malloc or strdup; on -1 the caller
// still owns it. For the running slot only the flag is kept, so the text is freed at once.
extern "C" int query_node_take(QueryNode *node, int slot, char *text)
{
    if (node != nullptr && slot == QUERY_SLOT_RUNNING) {
        query_node_set_running(node, text != nullptr && text[0] == '1');
        free(text);
        return 0;
    }
    if (!IsTextSlot(node, slot))
        return -1;
    free(node->slots[slot]);
    node->slots[slot] = text;
    return 0;
}

extern "C" int query_node_set(QueryNode *node, int slot, const char *text)
{
    if (node != nullptr && slot == QUERY_SLOT_RUNNING) {
        query_node_set_running(node, text != nullptr && text[0] == '1');
        return 0;
    }
    if (!IsTextSlot(node, slot))
        return -1;
    // Copying before the old string is freed keeps the old value when memory runs out, and lets
    // `text` point at the slot's own string. Null clears the slot.
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return -1;
    return query_node_take(node, slot, copy);
}

extern "C" int query_node_nvp_slot(const QueryNode *node, int index)
{
    if (node == nullptr || index < 0)
        return -1;
    // Added as long so that, where long is wider than int, a huge index cannot wrap. With
    // first_nvp 10 and 15 slots, index 4 gives 14 and index 5 gives -1.
    const long slot = long(node->first_nvp) + index;
    return slot < node->slot_count ? int(slot) : -1;
}

// The acquire load pairs with the release store below: a thread that sees the new flag also sees
// what the storing thread wrote before it.
extern "C" int query_node_running(const QueryNode *node)
{
    return node != nullptr ? __atomic_load_n(&node->running, __ATOMIC_ACQUIRE) : 0;
}

extern "C" void query_node_set_running(QueryNode *node, int running)
{
    if (node != nullptr)
        __atomic_store_n(&node->running, running ? 1 : 0, __ATOMIC_RELEASE);
}
