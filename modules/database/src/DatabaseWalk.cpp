// Breadth-first walk of an event tree: each visited node becomes one token
// message, handed to the metering engine through the multiplexer.
#include "DatabaseWalk.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <string_view>

#include "LumoZepMsg.h"

namespace lumo::database {

namespace {

// A node waiting for its visit. Its number is fixed when it is queued, so a child can name its
// parent without looking back.
struct QueuedNode {
    QUILLHANDLE node;
    uint16_t myId;
    uint16_t parentId;
};

void AddNumber(name_value_pair_container *tokens, const char *name, long number)
{
    // A 64-bit long needs at most 20 characters (a sign and 19 digits). std::to_chars writes no
    // terminator, so the last byte is held back for it.
    char text[24];
    *std::to_chars(text, text + sizeof text - 1, number).ptr = '\0';
    add_name_value(tokens, name, text);
}

// The node's properties in property order; a number goes as its decimal text.
// Returns true when the node has a "from" property.
bool AddProperties(QUILLHANDLE node, name_value_pair_container *tokens)
{
    char **names = nullptr;
    int count = Quill_createPropertyNamesArray(node, &names);
    bool haveFrom = false;
    for (int i = 0; i < count; ++i) {
        const char *name = names[i];
        if (auto *text = static_cast<const char *>(Quill_getProperty(node, name, STRING_TYPE))) {
            add_name_value(tokens, name, text);
        } else if (auto *number = static_cast<const long *>(Quill_getProperty(node, name, NUMBER_TYPE))) {
            AddNumber(tokens, name, *number);
        } else {
            // Neither text nor number: no token is added and the "from" test below is skipped, so
            // such a "from" still gets WalkEvent's substitute.
            continue;
        }
        if (std::string_view(name) == "from")
            haveFrom = true;
    }
    free(names);
    return haveFrom;
}

void DumpToken(name_value_pair *entry, void *)
{
    if (entry->name[0] != '\0')
        LumoZepMsgLog(LumoZepMSG_DEBUG, "READER - nvp: %s = %s", entry->name, entry->value ? entry->value : "");
}

// Null both when no iterator could be made and when there is no child; the iterator is gone before
// the caller uses the node.
QUILLHANDLE FirstChild(QUILLHANDLE node)
{
    QuillIterator *children = QuillIterator_create(1, node);
    if (children == nullptr)
        return nullptr;
    QUILLHANDLE first = QuillIterator_getFirst(children);
    QuillIterator_destroy(&children);
    return first;
}

// One FNV-1a step per byte, continuing from the caller's hash, so the order of the texts matters.
void Mix(uint64_t &hash, const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        // Through unsigned char, or a byte above 127 could be sign-extended and flip the hash's
        // upper bits too.
        hash ^= static_cast<unsigned char>(*p);
        hash *= 1099511628211ull;
    }
    hash ^= 0xFF; // ends the text: "ab","c" and "a","bc" differ
    hash *= 1099511628211ull;
}

} // namespace

void DumpMessage(const message_container *message)
{
    if (!LumoZepMsgEnabled(LumoZepMSG_DEBUG))
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "READER TIME - %ld", static_cast<long>(message->TimeStamp));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "READER TOKENS");
    process_all_nvp(message->tokens, DumpToken, nullptr);
}

// Later siblings and deeper nodes do not enter the hash. A property that is neither text nor
// number adds its name alone.
uint64_t EventFingerprint(QUILLHANDLE event)
{
    uint64_t hash = 14695981039346656037ull;
    const char *type = Quill_getQuillType(event);
    Mix(hash, type != nullptr ? type : "");
    QUILLHANDLE first = FirstChild(event);
    if (first == nullptr)
        return hash;
    char **names = nullptr;
    int count = Quill_createPropertyNamesArray(first, &names);
    for (int i = 0; i < count; ++i) {
        Mix(hash, names[i]);
        if (auto *text = static_cast<const char *>(Quill_getProperty(first, names[i], STRING_TYPE))) {
            Mix(hash, text);
        } else if (auto *number = static_cast<const long *>(Quill_getProperty(first, names[i], NUMBER_TYPE))) {
            char digits[24];
            snprintf(digits, sizeof digits, "%ld", *number);
            Mix(hash, digits);
        }
    }
    free(names);
    return hash;
}

int WalkEvent(QUILLHANDLE event, uint16_t pollId, int from, time_t stamp, name_value_pair_container *tokens)
{
    char pollText[8];
    snprintf(pollText, sizeof pollText, "%u", static_cast<unsigned>(pollId));
    // The breadth-first queue keeps its storage from one event to the next
    // (one dispatch thread walks at a time).
    static std::vector<QueuedNode> queue;
    // Drops the previous event's handles but keeps the capacity.
    queue.clear();
    uint16_t nextId = 1;
    if (QUILLHANDLE first = FirstChild(event))
        queue.push_back({first, nextId++, 0});
    int sent = 0;
    // By index, with the size read anew each round: the loop body appends to the queue, which may
    // move its storage.
    for (size_t head = 0; head < queue.size(); ++head) {
        // A copy, since a reference would dangle once push_back below reallocates.
        QueuedNode current = queue[head];
        // Leaving before the children are queued is what drops the subtree. With A=1, its children
        // B=2 and C=3, a "_nolog_" on B sends only 1 and 3: B's number is not reused.
        if (Quill_getProperty(current.node, "_nolog_", STRING_TYPE) != nullptr)
            continue;
        if (!AddProperties(current.node, tokens)) {
            auto *host = static_cast<const char *>(Quill_getProperty(current.node, "monitorHost", STRING_TYPE));
            add_name_value(tokens, "from", host != nullptr ? host : "unknown");
        }
        add_name_value(tokens, "pollId", pollText);
        AddNumber(tokens, "myId", current.myId);
        AddNumber(tokens, "parentId", current.parentId);
        message_container message{stamp, MESSAGE_TYPE_TOKENS, from, tokens, nullptr};
        DumpMessage(&message);
        // The message only points at the shared token set, which is emptied right after, so a
        // handler must finish with the tokens before it returns.
        message_multiplexer_handle_message(&message);
        recycle_name_value_pair(tokens);
        ++sent;

        QuillIterator *children = QuillIterator_create(1, current.node);
        if (children == nullptr)
            continue;
        // Children go behind all nodes already queued, which makes the walk breadth-first and
        // gives siblings consecutive numbers.
        for (QUILLHANDLE child = QuillIterator_getFirst(children); child != nullptr;
             child = QuillIterator_getNext(children))
            queue.push_back({child, nextId++, current.myId});
        QuillIterator_destroy(&children);
    }
    return sent;
}

} // namespace lumo::database
