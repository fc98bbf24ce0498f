// The text form of a tree, written here rather than by Quill_toString so
// that line ends inside texts can be neutralised as the text is built.
#include "LogfileInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lumo::logfile {

namespace {

void AppendSafe(std::string &out, const char *text)
{
    for (const char *p = text;;) {
        const std::size_t plain = std::strcspn(p, "\r\n");
        out.append(p, plain);
        p += plain;
        if (*p == '\0')
            return;
        out += *p == '\n' ? "\\n" : "\\r";
        ++p;
    }
}

struct NameArray {
    char **names = nullptr;
    ~NameArray() { std::free(names); }
};

bool AppendNode(QUILLHANDLE node, int depth, std::string &out)
{
    if (const char *type = Quill_getQuillType(node))
        AppendSafe(out, type);
    out += '(';
    NameArray properties;
    const int count = Quill_createPropertyNamesArray(node, &properties.names);
    if (count < 0)
        return false;
    for (int i = 0; i < count; ++i) {
        const char *name = properties.names[i];
        if (i > 0)
            out += ',';
        AppendSafe(out, name);
        out += "=\"";
        if (auto *text = static_cast<const char *>(Quill_getProperty(node, name, STRING_TYPE))) {
            AppendSafe(out, text);
        } else if (auto *number = static_cast<const long *>(Quill_getProperty(node, name, NUMBER_TYPE))) {
            char digits[32];
            std::snprintf(digits, sizeof digits, "%ld", *number);
            out += digits;
        }
        out += '"';
    }
    out += "){\n";
    QuillIterator *children = QuillIterator_create(QUILL_CHILDREN_ITERATOR, node);
    if (children == nullptr)
        return false;
    bool ok = true;
    for (QUILLHANDLE child = QuillIterator_getFirst(children); ok && child != nullptr;
         child = QuillIterator_getNext(children)) {
        out.append(static_cast<std::size_t>(depth + 1) * 4, ' ');
        ok = AppendNode(child, depth + 1, out);
    }
    QuillIterator_destroy(&children);
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
    out += "}\n";
    return ok;
}

} // namespace

bool EventText(QUILLHANDLE tree, std::string &out)
{
    out.clear();
    try {
        return AppendNode(tree, 0, out);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

std::optional<std::string> EventText(QUILLHANDLE tree)
{
    std::string out;
    if (!EventText(tree, out))
        return std::nullopt;
    return out;
}

} // namespace lumo::logfile
