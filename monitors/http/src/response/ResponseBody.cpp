// Reading a response body as lines: up to the close, or a known length.
#include "ResponseInternal.h"

#include <cerrno>
#include <cstring>

#include "HttpSsl.h"
#include "PollDeadline.h"
#include "UrlInternal.h"

#include <string>

namespace lumo::http {

BodyReader::BodyReader(TCPsocket *sock, int64_t *byteCount, LineFn onLine, LineRunSink *runs)
    : sock_(sock), byteCount_(byteCount), onLine_(std::move(onLine)), runs_(runs)
{
    line_[0] = '\0';
    // Another read slot may keep its bytes elsewhere: its lines go one by one.
    cutsKnown_ = sock_ != nullptr && (sock_->readFunction == TCPsocketRead || sock_->readFunction == pageSocketRead ||
                                      sock_->readFunction == SSLsocketRead);
    if (!cutsKnown_)
        runs_ = nullptr;
}

int BodyReader::TakeRun(int64_t limit)
{
    if (runs_ == nullptr || runs_->WantsLines())
        return 0;
    const lumosocket::HeldRun run = lumosocket::takeHeldPieces(sock_, HTTP_LINE_SIZE, limit);
    if (run.length <= 0)
        return 0;
    if (byteCount_ != nullptr)
        *byteCount_ += run.length;
    runs_->TakeRun(run);
    return run.length;
}

int BodyReader::Read(int size)
{
    if (sock_ == nullptr || sock_->readFunction == nullptr) {
        errno = EBADF;
        return -1;
    }
    const int result = sock_->readFunction(sock_, line_, size);
    if (result > 0 && byteCount_ != nullptr)
        *byteCount_ += result;
    return result;
}

size_t BodyReader::ContentBytes(int taken) const
{
    // The read removed the line end by overwriting it with NULs; what is
    // left before them is the line, NUL bytes inside it included.
    size_t length = taken > 0 ? static_cast<size_t>(taken) : 0;
    while (length > 0 && line_[length - 1] == '\0')
        --length;
    return length;
}

std::string_view BodyReader::WireBytes(int taken)
{
    const size_t length = taken > 0 ? static_cast<size_t>(taken) : 0;
    size_t carriageReturns = 0;
    size_t lineFeeds = 0;
    if (cutsKnown_) {
        carriageReturns = static_cast<size_t>(sock_->lastCutCarriageReturns);
        lineFeeds = static_cast<size_t>(sock_->lastCutLineFeed);
    } else {
        // Another read slot: whatever it cut is taken as one line end.
        const size_t cut = length - ContentBytes(taken);
        lineFeeds = cut > 0 ? 1 : 0;
        carriageReturns = cut - lineFeeds;
    }
    if (carriageReturns + lineFeeds > length)
        return {line_, 0};
    const size_t end = length - lineFeeds;
    memset(line_ + end - carriageReturns, '\r', carriageReturns);
    if (lineFeeds > 0)
        line_[end] = '\n';
    return {line_, length};
}

BodyEnd BodyReader::Failed(int result) const
{
    return result == -2 ? BodyEnd::Timeout : BodyEnd::Error;
}

BodyEnd BodyReader::UntilClose()
{
    for (;;) {
        if (TakeRun(-1) > 0)
            continue;
        const int taken = Read(HTTP_LINE_SIZE);
        if (taken == 0)
            return BodyEnd::Done;
        if (taken < 0)
            return Failed(taken);
        onLine_(line_, ContentBytes(taken));
    }
}

BodyEnd BodyReader::Length(int64_t length)
{
    int64_t remaining = length;
    while (remaining > 0) {
        const int run = TakeRun(remaining);
        if (run > 0) {
            remaining -= run;
            continue;
        }
        // Never take more than the body's end: the next response bytes
        // (or a chunk's end) must stay in the socket's buffer.
        const int size = remaining < HTTP_LINE_SIZE - 2 ? static_cast<int>(remaining + 2) : HTTP_LINE_SIZE;
        const int taken = Read(size);
        if (taken == 0)
            return BodyEnd::Truncated;
        if (taken < 0)
            return Failed(taken);
        remaining -= taken;
        onLine_(line_, ContentBytes(taken));
    }
    return BodyEnd::Done;
}

void SkipFraming::Header(std::string_view line)
{
    std::string_view name;
    std::string_view value;
    if (!SplitHeader(line, name, value))
        return;
    const std::string lower = LowerAscii(name);
    if (lower == "content-length") {
        int64_t length = 0;
        if (parseContentLength(std::string(value).c_str(), &length) == 0)
            contentLength = length;
        else
            close = true; // unreadable framing: the connection cannot be reused
    } else if (lower == "transfer-encoding") {
        if (LowerAscii(value).find("chunked") != std::string::npos)
            chunked = true;
    } else if (lower == "connection") {
        if (LowerAscii(value).find("close") != std::string::npos)
            close = true;
    }
}

bool SkipBody(TCPsocket *sock, int64_t *byteCount, const SkipFraming &framing)
{
    BodyReader reader(sock, byteCount, [](char *, size_t) {});
    BodyEnd end = BodyEnd::Done;
    if (framing.chunked)
        end = reader.Chunked();
    else if (framing.contentLength > 0)
        end = reader.Length(framing.contentLength);
    else if (framing.contentLength < 0)
        return false;
    return end == BodyEnd::Done && !framing.close;
}

} // namespace lumo::http
