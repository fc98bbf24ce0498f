// The text form of a tree, written here rather than by Quill_toString so
// that line ends and other control characters inside texts can be
// neutralised as the text is built.
#include "LogfileInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "LumoZepEscape.h"

namespace lumo::logfile {

namespace {

bool Control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Line ends as "\n" and "\r", as the log has always written them; every
// other control character (ESC, BEL, BS, TAB, ...) as the message log shows
// it ("\1b"), so a value cannot drive the terminal of whoever views the file.
void AppendSafe(std::string &out, const char *text)
{
    for (const char *p = text;;) {
        const char *plain = p;
        while (*p != '\0' && !Control(static_cast<unsigned char>(*p)))
            ++p;
        out.append(plain, static_cast<std::size_t>(p - plain));
        if (*p == '\0')
            return;
        if (*p == '\n' || *p == '\r') {
            out += *p == '\n' ? "\\n" : "\\r";
        } else {
            char escaped[3];
            LumoZepHexEscape(static_cast<unsigned char>(*p), escaped);
            out.append(escaped, sizeof escaped);
        }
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
