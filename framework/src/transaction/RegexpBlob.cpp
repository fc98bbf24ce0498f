// The regular-expression collection in an IFO frame: how transaction mode
// receives a test's expressions on standard input.
#include "Transaction.h"

#include <cstdint>
#include <cstdlib>

#include "LumoSupport.h"

// Packs a collection of regular expressions into one framed block and unpacks it again. Packing
// measures the payload, allocates a frame of that size and writes into it, while unpacking takes
// the length from the frame itself. The caller owns the returned frame and releases it with free.
extern "C" unsigned char *regexpCollectionToBlob(const RegexpCollection *collection)
{
    if (collection == nullptr)
        return nullptr;
    const size_t length = regexpCollectionPayloadLength(collection);
    // The frame's length is 32 bits wide, so a larger payload would be cut by the cast below.
    if (length == 0 || length > UINT32_MAX)
        return nullptr;
    unsigned char *frame = newIfoBlob(REGEXP_BLOB_NAME, uint32_t(length));
    if (frame == nullptr)
        return nullptr;
    // The writer must fill exactly the measured length; otherwise the frame is dropped.
    if (regexpCollectionWritePayload(collection, ifoBlobPayload(frame), length) != long(length)) {
        free(frame);
        return nullptr;
    }
    return frame;
}

extern "C" RegexpCollection *regexpCollectionFromBlob(const unsigned char *frame)
{
    if (frame == nullptr)
        return nullptr;
    // The buffer must hold the header and this many bytes after it, as its real size is not known
    // here.
    const uint32_t length = ifoBlobLength(frame);
    if (length == 0)
        return nullptr;
    return regexpCollectionReadPayload(frame + IFO_HEADER_SIZE, length);
}
