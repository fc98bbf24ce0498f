// IFO frames: a fixed 64-byte header and a flat payload over a stream.
#include "LumoSupport.h"

#include <cstdlib>
#include <cstring>

namespace {

// Builds, reads and writes frames that are one malloc'ed block, header first and payload right
// behind it, which the caller releases with free. newIfoBlob makes a zeroed frame whose payload is
// filled in through ifoBlobPayload; writeIfoBlob sends it and readIfoBlob rebuilds it at the other
// end. The length field in the header ties them together: it alone says how many payload bytes
// follow.
constexpr size_t kMagicOffset = 0;
constexpr size_t kLengthOffset = 8;
constexpr size_t kNameOffset = 12;
constexpr size_t kNameLimit = IFO_NAME_SIZE - 1; // the last name byte stays 0
static_assert(kNameOffset + IFO_NAME_SIZE + 2 == IFO_HEADER_SIZE, "IFO header is 64 bytes");

const unsigned char kMagic[4] = {'I', 'F', 'O', '\0'};

// Byte by byte, so the stored order does not depend on the machine: 300 becomes 2C 01 00 00.
void PutLE32(unsigned char *at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t GetLE32(const unsigned char *at)
{
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

} // namespace

extern "C" unsigned char *newIfoBlob(const char *name, uint32_t length)
{
    if (length == 0)
        return nullptr;
    auto *frame = static_cast<unsigned char *>(calloc(1, size_t(IFO_HEADER_SIZE) + length));
    if (frame == nullptr)
        return nullptr;
    memcpy(frame + kMagicOffset, kMagic, sizeof kMagic);
    PutLE32(frame + kLengthOffset, length);
    // Longer names are cut at kNameLimit; the zeros from calloc supply the NUL that readIfoBlob
    // insists on.
    if (name != nullptr)
        memcpy(frame + kNameOffset, name, strnlen(name, kNameLimit));
    return frame;
}

// Nothing is pushed back on failure: a refused header has already been consumed from the stream.
extern "C" unsigned char *readIfoBlob(FILE *stream, uint32_t max_length)
{
    if (stream == nullptr)
        return nullptr;
    unsigned char header[IFO_HEADER_SIZE];
    if (fread(header, 1, sizeof header, stream) != sizeof header)
        return nullptr;
    if (memcmp(header + kMagicOffset, kMagic, sizeof kMagic) != 0)
        return nullptr;
    // A name without its NUL would run into whatever follows it.
    if (memchr(header + kNameOffset, '\0', IFO_NAME_SIZE) == nullptr)
        return nullptr;
    const uint32_t length = GetLE32(header + kLengthOffset);
    // Checked before the allocation, so a length from the stream cannot ask for more than the
    // caller allows. Zero is refused here as in newIfoBlob.
    if (length == 0 || length > max_length)
        return nullptr;
    auto *frame = static_cast<unsigned char *>(malloc(size_t(IFO_HEADER_SIZE) + length));
    if (frame == nullptr)
        return nullptr;
    memcpy(frame, header, sizeof header);
    if (fread(frame + IFO_HEADER_SIZE, 1, length, stream) != length) {
        free(frame);
        return nullptr;
    }
    return frame;
}

extern "C" int writeIfoBlob(const unsigned char *frame, FILE *stream)
{
    if (frame == nullptr || stream == nullptr)
        return -1;
    // The size comes from the frame itself, so the block must really hold that many payload bytes.
    const size_t total = size_t(IFO_HEADER_SIZE) + ifoBlobLength(frame);
    return fwrite(frame, 1, total, stream) == total ? 0 : -1;
}

extern "C" uint32_t ifoBlobLength(const unsigned char *frame)
{
    return frame != nullptr ? GetLE32(frame + kLengthOffset) : 0;
}

extern "C" const char *ifoBlobName(const unsigned char *frame)
{
    return frame != nullptr ? reinterpret_cast<const char *>(frame + kNameOffset) : nullptr;
}

extern "C" unsigned char *ifoBlobPayload(unsigned char *frame)
{
    return frame != nullptr ? frame + IFO_HEADER_SIZE : nullptr;
}
