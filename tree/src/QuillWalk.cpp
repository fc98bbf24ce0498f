// Depth-first walks, the text form and deep copies.
#include "QuillInternal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Result of one visit: go on, skip the rest of this node, or stop with a code.
enum class Next { Go, Skip, Stop };

// Skip is tested first, so it wins whatever the sign of its code; other codes of zero or more
// continue.
Next judge(int rc)
{
    if (rc == QUILL_WALK_SKIP)
        return Next::Skip;
    return rc < 0 ? Next::Stop : Next::Go; // any failure stops, so writer errors are seen
}

// Appends the text form of node at depth into out.
void appendText(QUILLHANDLE node, int depth, std::string &out)
{
    if (node->type)
        out += node->type;
    out += '(';
    bool first = true;
    bool whole = quill::forEachProperty(node, [&](QuillNVP *p) {
        if (!first)
            out += ',';
        first = false;
        out += p->name;
        out += "=\"";
        if (p->valueType == STRING_TYPE) {
            out += p->value._string;
        } else {
            char num[32];
            std::snprintf(num, sizeof num, "%ld", p->value._number);
            out += num;
        }
        out += '"';
    });
    // forEachProperty swallowed the exception from the lambda; raising it again lets textForm
    // report failure instead of returning a text with properties missing.
    if (!whole)
        throw std::bad_alloc();
    out += "){\n";
    for (void *it = ListFirst(node->children); it; it = ListNext(it)) {
        // The parent indents a child's opening line and each node its own closing brace, so a root
        // a holding b gives "a(){", then four spaces and "b(){".
        out.append(static_cast<size_t>(depth + 1) * 4, ' ');
        appendText(static_cast<QUILLHANDLE>(it), depth + 1, out);
    }
    out.append(static_cast<size_t>(depth) * 4, ' ');
    out += "}\n";
}

// A null node succeeds with an empty text; false means out of memory.
bool textForm(QUILLHANDLE node, std::string &out)
{
    try {
        if (node)
            appendText(node, 0, out);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool copyProperties(QUILLHANDLE from, QUILLHANDLE to)
{
    bool ok = true;
    quill::forEachProperty(from, [&](QuillNVP *p) {
        const void *v = p->valueType == STRING_TYPE ? static_cast<const void *>(p->value._string)
                                                    : &p->value._number;
        // The walk goes on after a failure; ok keeps the remaining properties from being set.
        if (ok && Quill_setProperty(to, p->name, v, p->valueType) != QUILL_OK)
            ok = false;
    });
    return ok;
}

} // namespace

extern "C" {

int Quill_walk(QUILLHANDLE node, QuillWalkMethod method, int order, void *output)
{
    if (!node || !method)
        return QUILL_EARG;
    int rc;
    if (order & QUILL_ORDER_BEFORE) {
        rc = method(node, QUILL_VISIT_BEFORE, output);
        // Skip drops the children and later visits of this node but returns 0, so the parent
        // carries on with the next sibling. A stop code is passed up through every level.
        if (Next n = judge(rc); n != Next::Go)
            return n == Next::Skip ? 0 : rc;
    }
    bool betweenDone = false;
    for (void *it = ListFirst(node->children); it; it = ListNext(it)) {
        rc = Quill_walk(static_cast<QUILLHANDLE>(it), method, order, output);
        if (rc != 0)
            return rc;
        // Looking ahead for a next sibling keeps the visit strictly between children: three
        // children give two visits.
        if ((order & QUILL_ORDER_BETWEEN) && ListNext(it)) {
            betweenDone = true;
            rc = method(node, QUILL_VISIT_BETWEEN, output);
            if (Next n = judge(rc); n != Next::Go)
                return n == Next::Skip ? 0 : rc;
        }
    }
    // A node with one child or none still gets one between visit, after that child if there is
    // one.
    if ((order & QUILL_ORDER_BETWEEN) && !betweenDone) {
        rc = method(node, QUILL_VISIT_BETWEEN, output);
        if (Next n = judge(rc); n != Next::Go)
            return n == Next::Skip ? 0 : rc;
    }
    if (order & QUILL_ORDER_AFTER) {
        rc = method(node, QUILL_VISIT_AFTER, output);
        if (judge(rc) == Next::Stop)
            return rc;
    }
    return 0;
}

size_t Quill_toString(QUILLHANDLE node, char *text, size_t size)
{
    std::string out;
    if (!textForm(node, out)) {
        if (text && size)
            text[0] = '\0';
        return 0;
    }
    if (text && size) {
        // Leaves room for the terminator: a text of 20 characters into size 8 copies 7.
        size_t n = out.size() < size ? out.size() : size - 1;
        std::memcpy(text, out.data(), n);
        text[n] = '\0';
    }
    // The full length even when the text was cut, so a value of size or more tells the caller that
    // the buffer was too small.
    return out.size();
}

char *Quill_toStringAlloc(QUILLHANDLE node)
{
    std::string out;
    if (!textForm(node, out))
        return nullptr;
    // Allocated with malloc, so the caller releases it with free.
    char *text = static_cast<char *>(std::malloc(out.size() + 1));
    if (text)
        std::memcpy(text, out.c_str(), out.size() + 1);
    return text;
}

QUILLHANDLE Quill_copy(QUILLHANDLE node)
{
    if (!node)
        return nullptr;
    QUILLHANDLE copy = Quill_create(node->type);
    if (!copy)
        return nullptr;
    bool ok = copyProperties(node, copy);
    for (void *it = ListFirst(node->children); ok && it; it = ListNext(it)) {
        QUILLHANDLE child = Quill_copy(static_cast<QUILLHANDLE>(it));
        // Until Quill_addQuill succeeds the child belongs to this call, so it is destroyed here on
        // failure and the loop ends through ok.
        if (!child || Quill_addQuill(copy, child) != QUILL_OK) {
            Quill_destroy(child);
            ok = false;
        }
    }
    if (!ok) {
        Quill_destroy(copy);
        return nullptr;
    }
    return copy;
}

} // extern "C"
