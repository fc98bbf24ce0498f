// Nodes, children and properties of the result tree.
#include "QuillInternal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Builds and edits the result tree. Each node owns a list of children, a hash of properties and a
// hash counting the children added per type. The hash callbacks here look entries up by property
// name or type text, and the free callbacks let Quill_destroy release a whole subtree, calling
// itself for each child. Parent links are set when a child is added and cleared when it is
// removed, and the add and remove checks rely on them.
unsigned nvpHash(const void *item, void *)
{
    return HashString1(static_cast<const QuillNVP *>(item)->name, nullptr);
}

int nvpCmp(const void *key, const void *item, void *)
{
    return std::strcmp(static_cast<const QuillNVP *>(key)->name,
                       static_cast<const QuillNVP *>(item)->name);
}

unsigned typeCountHash(const void *item, void *)
{
    return HashString1(static_cast<const QuillTypeCount *>(item)->type, nullptr);
}

int typeCountCmp(const void *key, const void *item, void *)
{
    return std::strcmp(static_cast<const QuillTypeCount *>(key)->type,
                       static_cast<const QuillTypeCount *>(item)->type);
}

// The value is a union, so its pointer may be freed only when the type says it holds a text.
void freeNvp(void *item, void *)
{
    auto *p = static_cast<QuillNVP *>(item);
    if (p->valueType == STRING_TYPE)
        std::free(p->value._string);
    std::free(p->name);
    HashFree(p);
}

void freeTypeCount(void *item, void *)
{
    std::free(static_cast<QuillTypeCount *>(item)->type);
    HashFree(item);
}

void destroyChild(void *item, void *)
{
    Quill_destroy(static_cast<QUILLHANDLE>(item));
}

// A key on the stack with just the name filled in is enough, since the hash and compare callbacks
// read nothing else. The name is borrowed for the search.
QuillNVP *findProperty(QUILLHANDLE node, const char *name)
{
    QuillNVP key{};
    key.name = const_cast<char *>(name);
    return static_cast<QuillNVP *>(HashFind(node->props, &key));
}

// Children without type share one count with children whose type is literally "NULL".
const char *typeKey(const char *type)
{
    return type ? type : "NULL";
}

} // namespace

extern "C" {

QUILLHANDLE Quill_create(const char *type)
{
    auto *q = static_cast<QUILLHANDLE>(ListAlloc(sizeof(struct _Quill)));
    if (!q)
        return nullptr;
    *q = {};
    bool ok = true;
    if (type && !(q->type = strdup(type)))
        ok = false;
    if (ok && !(q->props = HashCreate(quill::kChains, nvpHash, nullptr, nvpCmp, nullptr)))
        ok = false;
    if (ok && !(q->children = ListCreate()))
        ok = false;
    if (ok && !(q->typeCount = HashCreate(quill::kChains, typeCountHash, nullptr, typeCountCmp, nullptr)))
        ok = false;
    // The node was zeroed before its parts were made, so Quill_destroy can release a half-built
    // one: parts not reached are still null.
    if (!ok) {
        Quill_destroy(q);
        return nullptr;
    }
    return q;
}

// Recursion goes as deep as the tree. The parent's list is not touched, so a node still linked
// there would leave a dangling entry.
void Quill_destroy(QUILLHANDLE node)
{
    if (!node)
        return;
    if (node->children)
        ListDestroy(node->children, destroyChild, nullptr);
    if (node->props)
        HashDestroy(node->props, freeNvp, nullptr);
    if (node->typeCount)
        HashDestroy(node->typeCount, freeTypeCount, nullptr);
    std::free(node->type);
    ListFree(node, nullptr);
}

int Quill_addQuill(QUILLHANDLE parent, QUILLHANDLE child)
{
    if (!parent || !child || child->parent)
        return QUILL_EARG;
    // The climb starts at parent itself, which also catches adding a node to itself. If a holds b,
    // adding a to b climbs from b to a and is refused.
    for (QUILLHANDLE up = parent; up; up = up->parent)
        if (up == child)
            return QUILL_EARG; // would make a cycle
    QuillTypeCount key{};
    key.type = const_cast<char *>(typeKey(child->type));
    auto *tc = static_cast<QuillTypeCount *>(HashFind(parent->typeCount, &key));
    // The count entry is completed before anything is linked, so a memory failure here leaves both
    // parent and child as they were.
    if (!tc) {
        tc = static_cast<QuillTypeCount *>(HashAlloc(sizeof(QuillTypeCount)));
        if (!tc)
            return QUILL_EFAIL;
        tc->count = 0;
        if (!(tc->type = strdup(key.type))) {
            HashFree(tc);
            return QUILL_EFAIL;
        }
        HashInsert(parent->typeCount, tc);
    }
    tc->count++;
    ListInsertAfter(parent->children, child, ListTail(parent->children));
    child->parent = parent;
    return QUILL_OK;
}

int Quill_removeQuill(QUILLHANDLE parent, QUILLHANDLE child)
{
    if (!parent || !child || child->parent != parent)
        return QUILL_EARG;
    ListDelete(parent->children, child);
    // A null parent is what lets the child be added again, here or under another node.
    child->parent = nullptr;
    return QUILL_OK;
}

int Quill_getQuillCount(QUILLHANDLE node)
{
    return node ? static_cast<int>(ListNumItems(node->children)) : -1;
}

// A null type gives 0; to count children without type, ask for "NULL", the key they are stored
// under.
long Quill_getTypeCount(QUILLHANDLE node, const char *type)
{
    if (!node || !type)
        return 0;
    QuillTypeCount key{};
    key.type = const_cast<char *>(type);
    auto *tc = static_cast<QuillTypeCount *>(HashFind(node->typeCount, &key));
    return tc ? tc->count : 0;
}

const char *Quill_getQuillType(QUILLHANDLE node)
{
    return node ? node->type : nullptr;
}

QUILLHANDLE Quill_getParent(QUILLHANDLE node)
{
    return node ? node->parent : nullptr;
}

int Quill_setProperty(QUILLHANDLE node, const char *name, const void *value, QuillDataType type)
{
    if (!node || !name || !value)
        return QUILL_EARG;
    if (type != STRING_TYPE && type != NUMBER_TYPE)
        return QUILL_EFAIL;
    // The new value is made before the old one is released. A failed copy therefore changes
    // nothing, and value may point to the property's own current text.
    _QuillValue v{};
    if (type == STRING_TYPE) {
        if (!(v._string = strdup(static_cast<const char *>(value))))
            return QUILL_ENAME;
    } else {
        v._number = *static_cast<const long *>(value);
    }
    if (QuillNVP *p = findProperty(node, name)) {
        if (p->valueType == STRING_TYPE)
            std::free(p->value._string);
        p->valueType = type;
        // The entry stays in its chain, so changing a value, even to the other type, does not
        // alter the property order.
        p->value = v;
        return QUILL_OK;
    }
    auto *p = static_cast<QuillNVP *>(HashAlloc(sizeof(QuillNVP)));
    if (p && !(p->name = strdup(name))) {
        HashFree(p);
        p = nullptr;
    }
    // Reached when either the entry or its name could not be allocated; the text copied above has
    // no owner yet and must be freed here.
    if (!p) {
        if (type == STRING_TYPE)
            std::free(v._string);
        return QUILL_ENAME;
    }
    p->valueType = type;
    p->value = v;
    HashInsert(node->props, p);
    return QUILL_OK;
}

void *Quill_getProperty(QUILLHANDLE node, const char *name, QuillDataType type)
{
    if (!node || !name)
        return nullptr;
    QuillNVP *p = findProperty(node, name);
    // There is no conversion: a number asked for as STRING_TYPE gives null, just as an absent
    // property does.
    if (!p || p->valueType != type)
        return nullptr;
    return type == STRING_TYPE ? static_cast<void *>(p->value._string) : &p->value._number;
}

int Quill_removeProperty(QUILLHANDLE node, const char *name, int fullFree)
{
    if (!node || !name)
        return QUILL_ENOPROP;
    QuillNVP *p = findProperty(node, name);
    if (!p)
        return QUILL_ENOPROP;
    // Unlink first, while the name is intact, so that the hash does not keep an entry whose memory
    // is gone.
    HashDelete(node->props, p);
    // With fullFree zero the last reference inside the tree disappears here, so the caller must
    // already hold the text.
    if (p->valueType == STRING_TYPE && fullFree)
        std::free(p->value._string);
    std::free(p->name);
    HashFree(p);
    return QUILL_OK;
}

int Quill_appendStringToProperty(QUILLHANDLE node, const char *name, const char *bytes, size_t count)
{
    if (!node || !name || (!bytes && count))
        return QUILL_EARG;
    QuillNVP *p = findProperty(node, name);
    if (!p) {
        // The bytes need not end in NUL, but Quill_setProperty expects a text, so a terminated
        // copy is passed. It makes its own copy, hence the free right after.
        char *text = static_cast<char *>(std::malloc(count + 1));
        if (!text)
            return QUILL_EFAIL;
        if (count)
            std::memcpy(text, bytes, count);
        text[count] = '\0';
        int rc = Quill_setProperty(node, name, text, STRING_TYPE);
        std::free(text);
        return rc == QUILL_OK ? QUILL_OK : QUILL_EFAIL;
    }
    if (p->valueType != STRING_TYPE)
        return QUILL_EFAIL; // a number is not text: refuse rather than scribble over it
    size_t old = std::strlen(p->value._string);
    // Keeps old + count + 1 from wrapping round to a small allocation.
    if (count > SIZE_MAX - old - 1)
        return QUILL_EFAIL;
    // The bytes may be the property's own text, which realloc can move.
    const char *own = p->value._string;
    // The offset is taken before realloc because the old address may be invalid afterwards. For
    // "abc" with bytes at its "b" and count 2, from is 1; two bytes are copied from grown + 1 to
    // grown + 3, giving "abcbc" with the NUL at 5.
    bool inside = bytes >= own && bytes <= own + old;
    size_t from = inside ? static_cast<size_t>(bytes - own) : 0;
    char *grown = static_cast<char *>(std::realloc(p->value._string, old + count + 1));
    if (!grown)
        return QUILL_EFAIL;
    // Source and target can overlap when the source range takes in the old NUL, so memcpy would
    // not do.
    if (count)
        std::memmove(grown + old, inside ? grown + from : bytes, count);
    grown[old + count] = '\0';
    p->value._string = grown;
    return QUILL_OK;
}

int Quill_createPropertyNamesArray(QUILLHANDLE node, char ***names)
{
    if (!names)
        return QUILL_EARG;
    *names = nullptr;
    if (!node)
        return QUILL_EARG;
    unsigned count = node->props->numsyms; // HashNumItems is not among the names programs export
    if (count == 0)
        return 0;
    auto **array = static_cast<char **>(std::malloc(count * sizeof(char *)));
    if (!array)
        return QUILL_EFAIL;
    unsigned index = 0;
    quill::forEachProperty(node, [&](QuillNVP *p) {
        // The bound keeps writes inside the array, which was sized from the hash's own count; the
        // result is the number of names actually stored.
        if (index < count)
            array[index++] = p->name;
    });
    *names = array;
    return static_cast<int>(index);
}

int _getQuillComparisonFunction(const char *key, const char **text)
{
    // A missing text counts as different, even when both are missing.
    if (!key || !text || !*text)
        return 1;
    return std::strcmp(key, *text) == 0 ? 0 : 1;
}

const char *LumoQuill_getversion(void)
{
    return "1.0";
}

} // extern "C"
