// Context helpers of the metering engine.
#include "vexo_context.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" {

void *VexoGetPropMgr(VexoContext) { return nullptr; }
void *VexoGetArgMgr(VexoContext) { return nullptr; }
void *NPropMgrGetValue(void *) { return nullptr; }

// The list of parts must end with a null pointer. Parts are joined with nothing between them, so
// they must bring their own slashes. The terminator needs room too: "/var" and "/log" make 8
// characters and do not fit a size of 8.
int NConstructPath(char *buf, size_t size, const char *first, ...)
{
    if (buf == nullptr || size == 0)
        return 1;
    size_t used = 0;
    bool fits = true;
    va_list args;
    va_start(args, first);
    for (const char *part = first; part != nullptr && fits; part = va_arg(args, const char *)) {
        size_t n = std::strlen(part);
        if (used + n >= size) {
            fits = false;
            break;
        }
        std::memcpy(buf + used, part, n);
        used += n;
    }
    va_end(args);
    // A path that does not fit is emptied, so no shortened path is left for use.
    buf[fits ? used : 0] = '\0';
    return fits ? 0 : 1;
}

// The buffers must come from malloc. Clearing the pointer makes a second call harmless; the type
// stays unchanged.
void NTypedValueFreeValue(NTypedValue *v)
{
    if (v == nullptr)
        return;
    if (v->type == NDE_TYPE_STRING && v->value.str.value != nullptr) {
        std::free(v->value.str.value);
        v->value.str.value = nullptr;
    } else if (v->type == NDE_TYPE_BINARY && v->value.bin.data != nullptr) {
        std::free(v->value.bin.data);
        v->value.bin.data = nullptr;
    }
}

} // extern "C"
