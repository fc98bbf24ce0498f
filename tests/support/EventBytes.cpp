/*
 * Builds a two-level Quill tree, serialises it and returns a copy of the bytes, releasing both the
 * serialised data and the tree before returning.
 */
#include "EventBytes.h"

#include "Quill.h"
#include "QuillSerial.h"

namespace testsupport {

std::string EventBytes(const std::vector<std::pair<std::string, std::string>> &data)
{
    QUILLHANDLE event = Quill_create("event");
    QUILLHANDLE child = Quill_create("data");
    Quill_addQuill(event, child);
    for (const auto &[name, value] : data)
        Quill_setProperty(child, name.c_str(), value.c_str(), STRING_TYPE);
    quillDATA *bytes = Quill_serialiseQuill(event);
    // Copied with its length, so zero bytes inside the data are kept, and before the buffer is
    // freed.
    std::string out = bytes != nullptr && bytes->data_size > 0 ? std::string(bytes->buffer, size_t(bytes->data_size))
                                                                : std::string();
    Quill_DATAFree(bytes);
    Quill_destroy(event);
    return out;
}

} // namespace testsupport
