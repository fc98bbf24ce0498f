// The chunked transfer coding: chunk sizes, chunk data as lines, trailer.
#include "ResponseInternal.h"

#include <string>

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

// Joins the pieces of a line that the chunk boundaries cut apart, so the
// content lines are the same as those of an unchunked body. A line never
// grows beyond what one read can return.
class LineJoiner {
public:
    explicit LineJoiner(const BodyReader::LineFn &onLine) : onLine_(onLine) {}

    void Add(const char *bytes, size_t length, bool ended)
    {
        pending_.append(bytes, length);
        while (pending_.size() > kLongest)
            Emit(kLongest);
        if (ended)
            Emit(pending_.size());
    }

    void Flush()
    {
        if (!pending_.empty())
            Emit(pending_.size());
    }

private:
    static constexpr size_t kLongest = HTTP_LINE_SIZE - 2;

    void Emit(size_t length)
    {
        std::string line = pending_.substr(0, length);
        pending_.erase(0, length);
        onLine_(line.data(), line.size());
    }

    const BodyReader::LineFn &onLine_;
    std::string pending_;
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
            const size_t content = ContentBytes(taken);
            joiner.Add(line_, content, content < static_cast<size_t>(taken));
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
