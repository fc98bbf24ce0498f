// IP lookup table: patterns of every notation folded into a four-level trie
// of address bytes (256 = "*"), searched exact-byte-first with a bounded
// backtracking stack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LumoZepMsg.h"
#include "enrich_log.h"
#include "enrich_fixfile.h"
#include "lookup_file.h"
#include "lookup_tables.h"
#include "mediator_stack.h"

namespace {

trie_ip_node *new_node(trie_ip_root *root, int depth)
{
    auto *node = static_cast<trie_ip_node *>(std::calloc(1, sizeof(trie_ip_node)));
    if (node == nullptr)
        return nullptr;
    node->node_depth = depth;
    ++root->node_count;
    return node;
}

// The position of key among the node's children: where it is or would go.
int child_position(const trie_ip_node *node, int key)
{
    int low = 0, high = node->child_count;
    while (low < high) {
        int mid = (low + high) / 2;
        if (node->child_keys[mid] < key)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

trie_ip_node *find_child(const trie_ip_node *node, int key)
{
    int at = child_position(node, key);
    return at < node->child_count && node->child_keys[at] == key ? node->children[at] : nullptr;
}

// Inserts a child at its sorted place; false without memory.
bool insert_child(trie_ip_node *node, int key, trie_ip_node *child)
{
    if (node->child_count == node->child_capacity) {
        int capacity = node->child_capacity == 0 ? 2 : node->child_capacity * 2;
        if (capacity > TRIE_IP_CHILDREN)
            capacity = TRIE_IP_CHILDREN;
        auto *keys = static_cast<uint16_t *>(std::realloc(node->child_keys, capacity * sizeof(uint16_t)));
        if (keys == nullptr)
            return false;
        node->child_keys = keys;
        auto *children = static_cast<trie_ip_node **>(std::realloc(node->children, capacity * sizeof(trie_ip_node *)));
        if (children == nullptr)
            return false;
        node->children = children;
        node->child_capacity = capacity;
    }
    int at = child_position(node, key);
    std::memmove(node->child_keys + at + 1, node->child_keys + at, (node->child_count - at) * sizeof(uint16_t));
    std::memmove(node->children + at + 1, node->children + at, (node->child_count - at) * sizeof(trie_ip_node *));
    node->child_keys[at] = uint16_t(key);
    node->children[at] = child;
    ++node->child_count;
    return true;
}

void recursive_delete(trie_ip_node *node)
{
    if (node == nullptr)
        return;
    for (int i = 0; i < node->child_count; ++i)
        recursive_delete(node->children[i]);
    std::free(node->children);
    std::free(node->child_keys);
    std::free(node);
}

// One four-byte pattern (256 for "*"). A leaf already holding a record keeps
// the one whose pattern covers fewer addresses; on a tie the later line wins.
bool add_to_ip_trie(trie_ip_root *root, const int bytes[4], trie_ip_info *info)
{
    trie_ip_node *node = root->root_node;
    for (int depth = 1; depth <= 4; ++depth) {
        trie_ip_node *child = find_child(node, bytes[depth - 1]);
        if (child == nullptr) {
            child = new_node(root, depth);
            if (child == nullptr || !insert_child(node, bytes[depth - 1], child)) {
                std::free(child);
                LumoZepMsgLog(LumoZepMSG_ERROR, depth < 4 ? "IP LOOKUP - add_to_ip_trie - no memory to create children"
                                                          : "IP LOOKUP - add_to_ip_trie - no memory");
                return false;
            }
        }
        node = child;
    }
    if (node->info == nullptr || info->span <= node->info->span)
        node->info = info;
    ++root->node_count;
    return true;
}

// Integer ranges are covered by aligned blocks of 2^24, 2^16, 2^8 or 1
// addresses. The position is 64-bit so that a range ending at
// 255.255.255.255 ends the walk instead of wrapping to 0.
void add_range(trie_ip_root *root, uint32_t first, uint32_t last, trie_ip_info *info)
{
    static const uint64_t sizes[] = {1u << 24, 1u << 16, 1u << 8, 1};
    static const int wild_bytes[] = {3, 2, 1, 0};
    for (uint64_t pos = first; pos <= last;) {
        for (int k = 0; k < 4; ++k) {
            uint64_t size = sizes[k];
            if (pos % size != 0 || pos + size - 1 > last)
                continue;
            int bytes[4] = {int(pos >> 24) & 255, int(pos >> 16) & 255, int(pos >> 8) & 255, int(pos) & 255};
            for (int w = 0; w < wild_bytes[k]; ++w)
                bytes[3 - w] = TRIE_IP_WILDCARD;
            add_to_ip_trie(root, bytes, info);
            pos += size;
            break;
        }
    }
}

bool add_ip_entry(trie_ip_root *root, trie_ip_info *info)
{
    ip_func_address addr;
    if (ip_functions_convert_from_string(info->match, &addr) != 0) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - _gen_ip_template - failed %s", info->match);
        LumoZepMsgLog(LumoZepMSG_WARNING, "IP LOOKUP -  add_ip_entry - bad entry %s", info->match);
        return false;
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - _gen_ip_template - done on %s", info->match);
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKIP - add_multi_to_trie");
    if (addr.type == IP_NORMAL || addr.type == IP_STAR) {
        int stars = 0;
        for (int part : addr.address)
            stars += part == TRIE_IP_WILDCARD;
        info->span = uint64_t(1) << (8 * stars);
        add_to_ip_trie(root, addr.address, info);
    } else {
        uint32_t first = 0, last = 0;
        if (ip_functions_get_integer_range(&first, &last, &addr) != 0)
            return false;
        if (first <= last) {
            info->span = uint64_t(last) - first + 1;
            add_range(root, first, last, info);
        }
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKIP - add_multi_to_trie - done");
    return true;
}

// Reads the lines into the root's record array; false after a logged failure.
bool read_lookup_file(trie_ip_root *root, const char *path)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - read_lookup_file - opening lookup file %s", path);
    std::vector<std::string> texts;
    bool ok = lookup_read_file(path, "IP LOOKUP - read_lookup_file", texts);
    if (!ok)
        return false;
    std::vector<trie_ip_info> lines;
    for (std::string &text : texts) {
        trie_ip_info info{nullptr, nullptr, 0};
        size_t tab = text.find('\t');
        if (tab == std::string::npos) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "IP LOOKUP - read_lookup_file - bad line\n %s", text.c_str());
        } else {
            info.match = strdup(text.substr(0, tab).c_str());
            info.name = strdup(text.c_str() + tab + 1);
        }
        lines.push_back(info);
    }
    if (lines.empty()) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IP LOOKUP - read_lookup_file - file %s is empty!", path);
        ok = false;
    }
    root->info = static_cast<trie_ip_info *>(std::calloc(lines.size() + 1, sizeof(trie_ip_info)));
    if (root->info == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IP LOOKUP - read_lookup_file - out of memory allocating info");
        for (auto &l : lines) {
            std::free(l.match);
            std::free(l.name);
        }
        return false;
    }
    if (!lines.empty())
        std::memcpy(root->info, lines.data(), lines.size() * sizeof(trie_ip_info));
    root->info_size = int(lines.size());
    return ok;
}

} // namespace

extern "C" int initialise_ip_lookup_from_file(trie_ip_root *root, const char *file_name)
{
    if (root == nullptr)
        return 2;
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - initialise_ip_lookup_from_file %s", file_name ? file_name : "(null)");
    *root = trie_ip_root{};
    root->root_node = new_node(root, 0);
    if (root->root_node == nullptr)
        return 2;
    char *path = fixfile(file_name);
    bool ok = path != nullptr && read_lookup_file(root, path);
    std::free(path);
    if (!ok) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "IP LOOKUP - initialise_ip_lookup_from_file - failed");
        return 2;
    }
    for (int i = 0; i < root->info_size; ++i) {
        trie_ip_info *info = &root->info[i];
        if (info->match == nullptr)
            continue;
        ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - read_lookup_file - adding %s = %s", info->match, info->name);
        add_ip_entry(root, info);
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - initialise_ip_lookup_from_file - succeeded");
    return 0;
}

extern "C" trie_ip_info *lookup_ip_info(trie_ip_root *root, const trie_ip_index *index)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info");
    if (root == nullptr || root->root_node == nullptr || index == nullptr)
        return nullptr;
    stack alternatives;
    stack_initialize(&alternatives);
    trie_ip_info *result = nullptr;
    trie_ip_node *node = root->root_node;
    for (int steps = 1;; ++steps) {
        if (node->node_depth == 4) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - desired depth %d have match", node->node_depth);
            result = node->info;
            break;
        }
        bool give_up = false;
        if (steps > TRIE_IP_MAX_STEPS) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "IP LOOKUP - lookup_ip_info - WARNING WORST CASE!!!!!!");
            give_up = true;
        }
        int b = index->ip_arr[node->node_depth];
        trie_ip_node *wild = find_child(node, TRIE_IP_WILDCARD);
        trie_ip_node *exact = b >= 0 && b <= TRIE_IP_WILDCARD ? find_child(node, b) : nullptr;
        trie_ip_node *next = nullptr;
        if (exact != nullptr) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - following specific child %d", b);
            if (wild != nullptr && b != TRIE_IP_WILDCARD) {
                ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - storing generic alternative");
                if (stack_push(wild, &alternatives) != 1) {
                    LumoZepMsgLog(LumoZepMSG_WARNING, "IP LOOKUP - lookup_ip_info - ERROR stack memory out");
                    give_up = true;
                }
            }
            next = exact;
        } else if (wild != nullptr) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - following generic child");
            next = wild;
        } else {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - dead end trying to backtrack");
            next = static_cast<trie_ip_node *>(stack_pop(&alternatives));
            if (next == nullptr)
                ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - no where to go");
        }
        if (give_up || next == nullptr)
            break;
        node = next;
    }
    while (stack_pop(&alternatives) != nullptr) {
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - end look up ");
    return result;
}

extern "C" const char *lookup_ip(trie_ip_root *root, const char *address)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip");
    if (address == nullptr)
        return nullptr;
    // A plain dotted quad, every part a decimal 0..256.
    trie_ip_index index{};
    const char *p = address;
    bool good = true;
    for (int i = 0; i < 4 && good; ++i) {
        int value = 0, digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p++ - '0');
            ++digits;
        }
        good = digits > 0 && value <= TRIE_IP_WILDCARD && *p == (i < 3 ? '.' : '\0');
        index.ip_arr[i] = value;
        if (i < 3)
            ++p;
    }
    if (!good) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip - bad ip %s", address);
        return nullptr;
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip - good ip %s", address);
    trie_ip_info *info = lookup_ip_info(root, &index);
    return info != nullptr ? info->name : nullptr;
}

extern "C" void finalise_ip_lookup(trie_ip_root *root)
{
    if (root == nullptr)
        return;
    recursive_delete(root->root_node);
    for (int i = 0; i < root->info_size; ++i) {
        std::free(root->info[i].match);
        std::free(root->info[i].name);
    }
    std::free(root->info);
    *root = trie_ip_root{};
}
