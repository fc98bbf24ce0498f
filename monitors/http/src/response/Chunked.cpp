// The chunked transfer coding: chunk sizes, chunk data as lines, trailer.
#include "ResponseInternal.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

namespace lumo::http {

namespace {

// Cuts the chunks' data, joined again into one stream, into the pieces an
// unchunked read of the same bytes gives: up to and including a line feed,
// at most one read's piece, the line end and then any NULs before it cut
// off. So the content lines, and with them the checksum, do not depend on
// where the server put the chunk boundaries.
class LineJoiner {
public:
    explicit LineJoiner(const BodyReader::LineFn &onLine) : onLine_(onLine) {}

    // Bytes of the body as they were on the wire.
    void Add(const char *bytes, size_t length)
    {
        pending_.append(bytes, length);
        size_t from = 0;
        for (;;) {
            const size_t held = pending_.size() - from;
            const size_t window = held < kLongest ? held : kLongest;
            const void *lineFeed = memchr(pending_.data() + from, '\n', window);
            size_t piece = 0;
            if (lineFeed != nullptr)
                piece = static_cast<size_t>(static_cast<const char *>(lineFeed) - (pending_.data() + from)) + 1;
            else if (held >= kLongest)
                piece = kLongest;
            else
                break;
            Emit(from, piece);
            from += piece;
        }
        pending_.erase(0, from);
    }

    // The body's end: what is left is its last piece.
    void Flush()
    {
        if (!pending_.empty())
            Emit(0, pending_.size());
        pending_.clear();
    }

private:
    static constexpr size_t kLongest = HTTP_LINE_SIZE - 2;

    void Emit(size_t from, size_t piece)
    {
        line_.assign(pending_, from, piece);
        size_t length = line_.size();
        while (length > 0 && (line_[length - 1] == '\n' || line_[length - 1] == '\r'))
            --length;
        while (length > 0 && line_[length - 1] == '\0')
            --length;
        line_.resize(length);
        onLine_(line_.data(), line_.size());
    }

    const BodyReader::LineFn &onLine_;
    std::string pending_;
    std::string line_;
};

} // namespace

BodyEnd BodyReader::Chunked()
{
    LineJoiner joiner(onLine_);
    for (;;) {
        const int sizeRead = Read(HTTP_LINE_SIZE);
        if (sizeRead == 0)
            return BodyEnd::Truncated;
        if (sizeRead < 0)
            return Failed(sizeRead);
        int64_t chunk = 0;
        if (parseChunkSize(line_, &chunk) != 0)
            return BodyEnd::BadFraming;

        if (chunk == 0) {
            joiner.Flush();
            // The trailer: header lines up to an empty line. The body is
            // complete already, so a close or a failure here ends it too.
            for (;;) {
                const int taken = Read(HTTP_LINE_SIZE);
                if (taken <= 0 || line_[0] == '\0')
                    return BodyEnd::Done;
            }
        }

        int64_t remaining = chunk;
        while (remaining > 0) {
            const int size = remaining + 2 < HTTP_LINE_SIZE ? static_cast<int>(remaining + 2) : HTTP_LINE_SIZE;
            const int taken = Read(size);
            if (taken == 0)
                return BodyEnd::Truncated;
            if (taken < 0)
                return Failed(taken);
            remaining -= taken;
            const std::string_view bytes = WireBytes(taken);
            joiner.Add(bytes.data(), bytes.size());
        }

        // The data is followed by its own line end, nothing else.
        const int end = Read(4);
        if (end == 0)
            return BodyEnd::Truncated;
        if (end < 0)
            return Failed(end);
        if (line_[0] != '\0')
            return BodyEnd::BadFraming;
    }
}

} // namespace lumo::http

extern "C" int parseChunkSize(const char *line, int64_t *size)
{
    if (line == nullptr || size == nullptr)
        return -1;
    const char *at = line;
    while (*at == ' ' || *at == '\t')
        ++at;
    while (*at == '0' && HexValue(at[1]) >= 0)
        ++at;
    int64_t value = 0;
    int digits = 0;
    for (; HexValue(*at) >= 0; ++at) {
        if (++digits > 15)
            return -1;
        value = value * 16 + HexValue(*at);
    }
    if (digits == 0)
        return -1;
    while (*at == ' ' || *at == '\t')
        ++at;
    if (*at != '\0' && *at != ';')
        return -1;
    *size = value;
    return 0;
}
