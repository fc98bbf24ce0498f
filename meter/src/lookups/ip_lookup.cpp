// IP lookup table: patterns of every notation folded into a four-level trie
// of address bytes (256 = "*"), searched exact-byte-first with a bounded
// backtracking stack.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "LumoZepMsg.h"
#include "enrich_log.h"
#include "enrich_fixfile.h"
#include "lookup_file.h"
#include "lookup_tables.h"

// Nodes are carved from blocks and recycled through a free list, so a node
// costs its own bytes and no allocator overhead.
struct trie_ip_node_pool {
    static constexpr size_t kBlock = 4096;
    std::vector<std::unique_ptr<trie_ip_node[]>> blocks;
    size_t used = kBlock;
    trie_ip_node *free_list = nullptr; // linked through one.child
};

namespace {

// One level of a pattern: keys first..last (256 for "*").
struct KeySpan {
    int first, last;
};
using Pattern = std::array<KeySpan, 4>;

trie_ip_node *new_node(trie_ip_root *root, int depth)
{
    trie_ip_node_pool *pool = root->pool;
    trie_ip_node *node;
    if (pool->free_list != nullptr) {
        node = pool->free_list;
        pool->free_list = node->one.child;
    } else {
        if (pool->used == trie_ip_node_pool::kBlock) {
            std::unique_ptr<trie_ip_node[]> block(new (std::nothrow) trie_ip_node[trie_ip_node_pool::kBlock]);
            if (!block)
                return nullptr;
            pool->blocks.push_back(std::move(block));
            pool->used = 0;
        }
        node = &pool->blocks.back()[pool->used++];
    }
    *node = trie_ip_node{};
    node->node_depth = unsigned(depth);
    node->refs = 1;
    if (depth < 4) {
        node->run_capacity = 1;
        node->runs = &node->one;
    } else {
        node->info = nullptr;
    }
    ++root->node_count;
    return node;
}

// Drops one reference; the last one returns the node and what only it
// reaches to the pool.
void release(trie_ip_root *root, trie_ip_node *node)
{
    if (node == nullptr || --node->refs > 0)
        return;
    for (int i = 0; i < node->run_count; ++i)
        release(root, node->runs[i].child);
    if (node->node_depth < 4 && node->runs != &node->one)
        std::free(node->runs);
    node->one.child = root->pool->free_list;
    root->pool->free_list = node;
}

bool reserve(trie_ip_node *node, int count)
{
    if (count <= node->run_capacity)
        return true;
    int capacity = std::min(std::max(count, node->run_capacity * 2), TRIE_IP_CHILDREN);
    auto *runs = static_cast<trie_ip_run *>(std::malloc(size_t(capacity) * sizeof(trie_ip_run)));
    if (runs == nullptr)
        return false;
    std::memcpy(runs, node->runs, size_t(node->run_count) * sizeof(trie_ip_run));
    if (node->runs != &node->one)
        std::free(node->runs);
    node->runs = runs;
    node->run_capacity = uint16_t(capacity);
    return true;
}

// Puts a run at position `at`; false without memory.
bool insert_run(trie_ip_node *node, int at, trie_ip_run run)
{
    if (!reserve(node, node->run_count + 1))
        return false;
    std::memmove(node->runs + at + 1, node->runs + at, size_t(node->run_count - at) * sizeof(trie_ip_run));
    node->runs[at] = run;
    ++node->run_count;
    return true;
}

// The first run that ends at or after key.
int run_position(const trie_ip_node *node, int key)
{
    int low = 0, high = node->run_count;
    while (low < high) {
        int mid = (low + high) / 2;
        if (node->runs[mid].last < key)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

trie_ip_node *find_child(const trie_ip_node *node, int key)
{
    int at = run_position(node, key);
    return at < node->run_count && node->runs[at].first <= key ? node->runs[at].child : nullptr;
}

// The node for the caller alone: a shared node is copied (its children
// are then shared once more) and the copy replaces it on this path.
trie_ip_node *unshare(trie_ip_root *root, trie_ip_node *node)
{
    if (node->refs == 1)
        return node;
    trie_ip_node *copy = new_node(root, node->node_depth);
    if (copy == nullptr)
        return nullptr;
    if (node->node_depth == 4) {
        copy->info = node->info;
    } else {
        if (!reserve(copy, node->run_count)) {
            release(root, copy);
            return nullptr;
        }
        std::memcpy(copy->runs, node->runs, size_t(node->run_count) * sizeof(trie_ip_run));
        copy->run_count = node->run_count;
        for (int i = 0; i < copy->run_count; ++i)
            ++copy->runs[i].child->refs;
    }
    --node->refs;
    return copy;
}

void log_no_memory(int depth)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, depth < 4 ? "IP LOOKUP - add_to_ip_trie - no memory to create children"
                                              : "IP LOOKUP - add_to_ip_trie - no memory");
}

// A new path holding the pattern from `depth` down to its leaf.
trie_ip_node *new_path(trie_ip_root *root, int depth, const Pattern &pattern, trie_ip_info *info)
{
    trie_ip_node *node = new_node(root, depth);
    if (node == nullptr) {
        log_no_memory(depth);
        return nullptr;
    }
    if (depth == 4) {
        node->info = info;
        return node;
    }
    trie_ip_node *child = new_path(root, depth + 1, pattern, info);
    if (child == nullptr) {
        release(root, node);
        return nullptr;
    }
    node->runs[0] = {uint16_t(pattern[depth].first), uint16_t(pattern[depth].last), child};
    node->run_count = 1;
    return node;
}

// Adds the pattern below a node that the caller alone holds. A leaf that
// holds a record already keeps the one whose pattern covers fewer
// addresses; on a tie the later line wins.
bool add_below(trie_ip_root *root, trie_ip_node *node, const Pattern &pattern, trie_ip_info *info)
{
    const int depth = node->node_depth;
    if (depth == 4) {
        if (node->info == nullptr || info->span <= node->info->span)
            node->info = info;
        return true;
    }
    const int end = pattern[depth].last;
    trie_ip_node *fresh = nullptr; // one new path for every gap of this level
    for (int key = pattern[depth].first; key <= end;) {
        int at = run_position(node, key);
        if (at == node->run_count || node->runs[at].first > key) {
            int gap_end = at < node->run_count ? std::min(end, node->runs[at].first - 1) : end;
            if (fresh == nullptr)
                fresh = new_path(root, depth + 1, pattern, info);
            else
                ++fresh->refs;
            if (fresh == nullptr)
                return false;
            if (!insert_run(node, at, {uint16_t(key), uint16_t(gap_end), fresh})) {
                release(root, fresh);
                log_no_memory(depth);
                return false;
            }
            key = gap_end + 1;
            continue;
        }
        // A run meets the span: the part inside it becomes a run of its own.
        trie_ip_run run = node->runs[at];
        if (run.first < key) {
            ++run.child->refs;
            if (!insert_run(node, at, {run.first, uint16_t(key - 1), run.child})) {
                --run.child->refs;
                log_no_memory(depth);
                return false;
            }
            ++at;
            node->runs[at].first = uint16_t(key);
        }
        const int inside_end = std::min(end, int(node->runs[at].last));
        if (node->runs[at].last > inside_end) {
            trie_ip_node *child = node->runs[at].child;
            ++child->refs;
            if (!insert_run(node, at + 1, {uint16_t(inside_end + 1), node->runs[at].last, child})) {
                --child->refs;
                log_no_memory(depth);
                return false;
            }
            node->runs[at].last = uint16_t(inside_end);
        }
        trie_ip_node *own = unshare(root, node->runs[at].child);
        if (own == nullptr) {
            log_no_memory(depth);
            return false;
        }
        node->runs[at].child = own;
        if (!add_below(root, own, pattern, info))
            return false;
        key = inside_end + 1;
    }
    return true;
}

bool add_pattern(trie_ip_root *root, const Pattern &pattern, trie_ip_info *info)
{
    ++root->node_count;
    return add_below(root, root->root_node, pattern, info);
}

// Integer ranges are covered by aligned blocks of 2^24, 2^16, 2^8 or 1
// addresses; neighbouring blocks of one size under the same higher bytes
// are added as one pattern whose varying byte spans them. The position is
// 64-bit so that a range ending at 255.255.255.255 ends the walk instead of
// wrapping to 0.
void add_range(trie_ip_root *root, uint32_t first, uint32_t last, trie_ip_info *info)
{
    static const uint64_t sizes[] = {1u << 24, 1u << 16, 1u << 8, 1};
    bool pending = false;
    Pattern span{};
    int span_byte = 0;
    for (uint64_t pos = first; pos <= last;) {
        for (int k = 0; k < 4; ++k) {
            uint64_t size = sizes[k];
            if (pos % size != 0 || pos + size - 1 > last)
                continue;
            // Block k varies byte k; the bytes after it are wildcards.
            Pattern block{};
            for (int b = 0; b < 4; ++b) {
                int byte = int(pos >> (24 - 8 * b)) & 255;
                block[b] = b <= k ? KeySpan{byte, byte} : KeySpan{TRIE_IP_WILDCARD, TRIE_IP_WILDCARD};
            }
            bool joins = pending && span_byte == k && span[k].last + 1 == block[k].first;
            for (int b = 0; joins && b < k; ++b)
                joins = span[b].first == block[b].first;
            if (joins) {
                span[k].last = block[k].first;
            } else {
                if (pending)
                    add_pattern(root, span, info);
                span = block;
                span_byte = k;
                pending = true;
            }
            pos += size;
            break;
        }
    }
    if (pending)
        add_pattern(root, span, info);
}

// Adds the line's pattern; a line that adds nothing gets "bad entry" with
// its place: a pattern that does not parse, one whose 256 would carry into
// the next byte (10.0.0.256/32, 10.0.0.0-10.0.0.256, 10.0.0.0|255.255.256.0)
// and a range that ends before it starts.
bool add_ip_entry(trie_ip_root *root, trie_ip_info *info, const LookupFile &file, int number)
{
    auto bad_entry = [&] {
        lookup_log_line(LumoZepMSG_WARNING, file, number, "IP LOOKUP -  add_ip_entry - bad entry %s", info->match);
        return false;
    };
    ip_func_address addr;
    if (ip_functions_convert_from_string(info->match, &addr) != 0) {
        ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - _gen_ip_template - failed %s", info->match);
        return bad_entry();
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - _gen_ip_template - done on %s", info->match);
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKIP - add_multi_to_trie");
    if (addr.type == IP_NORMAL || addr.type == IP_STAR) {
        int stars = 0;
        for (int part : addr.address)
            stars += part == TRIE_IP_WILDCARD;
        info->span = uint64_t(1) << (8 * stars);
        Pattern pattern;
        for (int b = 0; b < 4; ++b)
            pattern[b] = {addr.address[b], addr.address[b]};
        add_pattern(root, pattern, info);
    } else {
        uint32_t first = 0, last = 0;
        if (ip_functions_get_integer_range(&first, &last, &addr) != 0 || first > last)
            return bad_entry();
        info->span = uint64_t(last) - first + 1;
        add_range(root, first, last, info);
    }
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKIP - add_multi_to_trie - done");
    return true;
}

// Reads the lines into the root's record array (record i from line i of
// `file`); false after a logged failure.
bool read_lookup_file(trie_ip_root *root, const char *path, LookupFile &file)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - read_lookup_file - opening lookup file %s", path);
    bool ok = lookup_read_file(path, "IP LOOKUP - read_lookup_file", file);
    if (!ok)
        return false;
    const std::vector<LookupLine> &texts = file.lines;
    // Every line's pattern and value live in one block of texts, each
    // ending in its own NUL: a line costs its characters only.
    size_t text_bytes = 0;
    for (const LookupLine &line : texts)
        text_bytes += line.text.size() + 1;
    root->texts = static_cast<char *>(std::malloc(text_bytes + 1));
    root->info = static_cast<trie_ip_info *>(std::calloc(texts.size() + 1, sizeof(trie_ip_info)));
    if (root->info == nullptr || root->texts == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IP LOOKUP - read_lookup_file - out of memory allocating info");
        return false;
    }
    char *next = root->texts;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &text = texts[i].text;
        size_t tab = text.find('\t');
        if (tab == std::string::npos) {
            lookup_log_line(LumoZepMSG_WARNING, file, texts[i].number, "IP LOOKUP - read_lookup_file - bad line\n %s",
                            text.c_str());
            continue;
        }
        std::memcpy(next, text.c_str(), text.size() + 1);
        next[tab] = '\0';
        root->info[i].match = next;
        root->info[i].name = next + tab + 1;
        next += text.size() + 1;
    }
    root->info_size = int(texts.size());
    if (texts.empty()) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IP LOOKUP - read_lookup_file - file %s is empty!", path);
        ok = false;
    }
    return ok;
}

} // namespace

extern "C" int initialise_ip_lookup_from_file(trie_ip_root *root, const char *file_name)
{
    if (root == nullptr)
        return 2;
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - initialise_ip_lookup_from_file %s", file_name ? file_name : "(null)");
    *root = trie_ip_root{};
    root->pool = new (std::nothrow) trie_ip_node_pool;
    root->root_node = root->pool != nullptr ? new_node(root, 0) : nullptr;
    if (root->root_node == nullptr)
        return 2;
    char *path = fixfile(file_name);
    LookupFile file;
    bool ok = path != nullptr && read_lookup_file(root, path, file);
    if (!ok) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "IP LOOKUP - initialise_ip_lookup_from_file - failed - file %s",
                      path != nullptr ? path : (file_name != nullptr ? file_name : "(null)"));
        std::free(path);
        return 2;
    }
    std::free(path);
    long entries = 0;
    for (int i = 0; i < root->info_size; ++i) {
        trie_ip_info *info = &root->info[i];
        if (info->match == nullptr)
            continue;
        ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - read_lookup_file - adding %s = %s", info->match, info->name);
        entries += add_ip_entry(root, info, file, file.lines[size_t(i)].number) ? 1 : 0;
    }
    lookup_report_no_entries(file, "IP LOOKUP - initialise_ip_lookup_from_file", entries);
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - initialise_ip_lookup_from_file - succeeded");
    return 0;
}

extern "C" trie_ip_info *lookup_ip_info(trie_ip_root *root, const trie_ip_index *index)
{
    ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info");
    if (root == nullptr || root->root_node == nullptr || index == nullptr)
        return nullptr;
    // Wildcard alternatives still to try, newest last. One is stored per
    // level at most on the way down, so a few slots suffice; running out is
    // reported like a stack without memory.
    trie_ip_node *alternatives[16];
    int stored = 0;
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
        const int count = node->run_count;
        trie_ip_node *wild = count > 0 && node->runs[count - 1].last == TRIE_IP_WILDCARD ? node->runs[count - 1].child
                                                                                          : nullptr;
        trie_ip_node *exact = b >= 0 && b <= TRIE_IP_WILDCARD ? find_child(node, b) : nullptr;
        trie_ip_node *next = nullptr;
        if (exact != nullptr) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - following specific child %d", b);
            if (wild != nullptr && b != TRIE_IP_WILDCARD) {
                ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - storing generic alternative");
                if (stored == int(sizeof alternatives / sizeof alternatives[0])) {
                    LumoZepMsgLog(LumoZepMSG_WARNING, "IP LOOKUP - lookup_ip_info - ERROR stack memory out");
                    give_up = true;
                } else {
                    alternatives[stored++] = wild;
                }
            }
            next = exact;
        } else if (wild != nullptr) {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - following generic child");
            next = wild;
        } else {
            ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - dead end trying to backtrack");
            next = stored > 0 ? alternatives[--stored] : nullptr;
            if (next == nullptr)
                ENRICH_LOG(LumoZepMSG_DEBUG, "IP LOOKUP - lookup_ip_info - no where to go");
        }
        if (give_up || next == nullptr)
            break;
        node = next;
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
    if (root->pool != nullptr)
        release(root, root->root_node);
    delete root->pool;
    std::free(root->texts);
    std::free(root->info);
    *root = trie_ip_root{};
}
