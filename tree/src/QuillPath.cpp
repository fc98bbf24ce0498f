// Path lookup: "type[i]/type/..." for nodes, "nodepath@name" for properties.
#include "QuillInternal.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

// Finds nodes and properties by following a textual path down from a given node.
// Quill_getPropertyByPath splits off the name at the first @ and, like Quill_getQuillByPath,
// leaves the node part to nodeByPath, where parseStep turns each part into a Step and childByStep
// picks the matching child. A null node means no match and ends the descent. The type in a Step is
// a view into the caller's path and must not outlive it.
struct Step {
    std::string_view type;
    long index = 0;
    bool valid = true;
};

// "type" or "type[i]"; the index is 0 when "[" or "]" is missing.
Step parseStep(std::string_view part)
{
    Step s;
    size_t open = part.find('[');
    if (open == std::string_view::npos) {
        s.type = part;
        return s;
    }
    s.type = part.substr(0, open);
    size_t close = part.find(']', open + 1);
    if (close == std::string_view::npos)
        return s;
    long value = 0;
    for (char c : part.substr(open + 1, close - open - 1)) {
        // Tested before multiplying, so value * 10 + 9 cannot exceed LONG_MAX, and index + 1 in
        // childByStep does not overflow either.
        if (c < '0' || c > '9' || value > (LONG_MAX - 9) / 10) {
            s.valid = false; // a sign, a letter or an absurd index matches nothing
            return s;
        }
        value = value * 10 + (c - '0');
    }
    s.index = value;
    return s;
}

QUILLHANDLE childByStep(QUILLHANDLE node, const Step &step)
{
    std::string type(step.type);
    if (!step.valid || Quill_getTypeCount(node, type.c_str()) < step.index + 1)
        return nullptr;
    long seen = 0;
    for (void *it = ListFirst(node->children); it; it = ListNext(it)) {
        auto *child = static_cast<QUILLHANDLE>(it);
        // seen grows only on a type match: among children b, c, b the step b[1] picks the third.
        if (child->type && step.type == child->type && seen++ == step.index)
            return child;
    }
    return nullptr;
}

QUILLHANDLE nodeByPath(QUILLHANDLE node, std::string_view path)
{
    while (node && !path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        // Empty parts are skipped, so /a//b equals a/b, and an empty path yields the start node.
        if (!part.empty())
            node = childByStep(node, parseStep(part));
    }
    return node;
}

} // namespace

extern "C" {

QUILLHANDLE Quill_getQuillByPath(QUILLHANDLE node, const char *path)
{
    if (!node || !path)
        return nullptr;
    try {
        return nodeByPath(node, path);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *Quill_getPropertyByPath(QUILLHANDLE node, const char *path, QuillDataType type)
{
    if (!node || !path)
        return nullptr;
    std::string_view p(path);
    size_t at = p.find('@');
    const char *name = path;
    // Without @ the whole path is a property name on node itself.
    if (at != std::string_view::npos) {
        try {
            node = nodeByPath(node, p.substr(0, at));
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        name = path + at + 1;
    }
    if (!node || *name == '\0')
        return nullptr;
    return Quill_getProperty(node, name, type);
}

} // extern "C"
