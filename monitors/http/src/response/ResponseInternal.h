// The body reader and header helpers of the response reader.
#ifndef LUMO_HTTP_RESPONSE_INTERNAL_H
#define LUMO_HTTP_RESPONSE_INTERNAL_H

#include "HttpResponse.h"
#include "LumoSocketLines.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lumo::http {

// "Name: value" split at the first ":"; the name without trailing blanks,
// the value without leading and trailing blanks. False without a ":".
bool SplitHeader(std::string_view line, std::string_view &name, std::string_view &value);

// How reading a body ended.
enum class BodyEnd {
    Done,       // the whole body arrived
    Truncated,  // the peer closed before the body's end
    Timeout,    // nothing arrived within the socket's limit (errno ETIMEDOUT)
    Error,      // a read failed (errno)
    BadFraming  // a chunk size or a chunk's end is not what the coding says
};

// Reads a body as lines through the socket's read slot. Every read's byte
// count goes to *byteCount; every content line (without its line end) goes
// to onLine with its length, which counts bytes past an embedded NUL.
// A reader of content lines that, while it needs none of them as text,
// takes them by whole runs straight out of the socket's buffer: the same
// lines, counted and summed the same way, without a copy and a call each.
class LineRunSink {
public:
    virtual ~LineRunSink() = default;
    // True while each line must still go to the line function.
    virtual bool WantsLines() const = 0;
    // Whole lines, their line ends counted in the run (see HeldRun).
    virtual void TakeRun(const lumosocket::HeldRun &run) = 0;
};

class BodyReader {
public:
    using LineFn = std::function<void(char *line, size_t length)>;

    // `runs` (may be null) takes the lines whenever it wants none as text;
    // only for the plain and SSL sockets' own reads, else lines go one by
    // one to onLine.
    BodyReader(TCPsocket *sock, int64_t *byteCount, LineFn onLine, LineRunSink *runs = nullptr);

    // Up to the peer's close.
    BodyEnd UntilClose();
    // Exactly `length` bytes (lines are cut at that end).
    BodyEnd Length(int64_t length);
    // Chunked transfer coding: the chunks' data as lines (a line split
    // across chunks is joined again), then the trailer.
    BodyEnd Chunked();

private:
    // One read of at most size - 2 bytes into line_; the read's result.
    int Read(int size);
    // Bytes of the line just read, without the line end that was removed.
    size_t ContentBytes(int taken) const;
    // The bytes the last read took, line end included, as they were on the
    // wire (the read cut the line end off).
    std::string_view WireBytes(int taken);
    BodyEnd Failed(int result) const;
    // Whole lines already in the socket's buffer to the run sink, at most
    // `limit` bytes (-1: no limit); the bytes taken (0 when none or when
    // lines are wanted one by one).
    int TakeRun(int64_t limit);

    TCPsocket *sock_;
    int64_t *byteCount_;
    LineFn onLine_;
    LineRunSink *runs_;
    bool cutsKnown_; // the read slot says what line end it cut (plain and SSL reads)
    char line_[HTTP_LINE_SIZE];
};

// The framing of a response that is dropped rather than read (the rest of
// an authentication challenge): what its header lines announce.
struct SkipFraming {
    int64_t contentLength = -1; // -1 when not given
    bool chunked = false;
    bool close = false;         // "Connection: close"
    // Notes one header line (Content-Length, Transfer-Encoding, Connection).
    void Header(std::string_view line);
};

// Reads and drops the body that `framing` announces, never past its end.
// True when the body ended where its framing says and the connection can
// carry the next request; false otherwise. A body without framing runs to
// the peer's close: it is not read and the result is false.
bool SkipBody(TCPsocket *sock, int64_t *byteCount, const SkipFraming &framing);

} // namespace lumo::http

#endif
