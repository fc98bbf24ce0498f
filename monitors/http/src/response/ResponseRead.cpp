// receiveResponse: one response for a page block, header then body, with its
// reading time, its content checks and its redirect.
#include "HttpFetch.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpUrl.h"
#include "RequestCommon.h"
#include "ResponseInternal.h"
#include "ResponseRedirect.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lumo::http {

namespace {

// Everything one response needs while it is read; releases the saved-page
// file and the dynamic-value capture however the reading ends.
class Response : public LineRunSink {
public:
    Response(TCPsocket *sock, PageBlock *page) : sock_(sock), page_(page) {}
    ~Response() override
    {
        if (capture_ != nullptr && httpPageExtensions.dynamicCaptureFinish != nullptr)
            free(httpPageExtensions.dynamicCaptureFinish(capture_));
        CloseSaveFile();
    }
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;

    int Run();

private:
    bool Prepare();
    void OpenSaveFile();
    void CloseSaveFile();
    void SaveText(const char *text, size_t length, const char *end);
    void Save(const char *line, size_t length);
    int ReadHeader();  // 0 header read; 1 ended by an NTLM challenge; -1 failed
    bool SkipChallengeRest();
    bool Header(const std::string &line);
    void StatusLine(const HttpStatusLine &status);
    void ContentType(std::string_view value);
    void LastModified(std::string_view value);
    void Location(const std::string &line, std::string_view value);
    void SetCookie(const std::string &line);
    bool ReadBody();
    void BodyLine(char *line, size_t length);
    // Lines that nothing reads as text (no saved copy, no HTML, no pattern
    // still open) only add to the checksum: they go by whole runs.
    bool WantsLines() const override;
    void TakeRun(const lumosocket::HeldRun &run) override;
    void FinishCapture();
    void Metric(const char *name, const char *value, int kind);

    TCPsocket *sock_;
    PageBlock *page_;
    const QueryNode *query_ = nullptr;
    std::string host_;
    std::string path_;
    int port_ = 0;

    int outputResult_ = 0;
    int relativeRedirects_ = 0;
    int parseFlag_ = 0;
    std::string noParse_;
    std::string extension_;
    FILE *save_ = nullptr;
    void *capture_ = nullptr;
    HtmlScanState scan_{};
    uint32_t bodySum_ = 0; // the body lines' checksum, added to the poll's at the body's end

    bool head_ = false;
    bool chunked_ = false;
    bool contentTypeSeen_ = false;
    bool haveStatus_ = false;
    std::string statusCode_;
    std::string location_;
    bool haveLocation_ = false;
    int challengeResult_ = 0;
    bool connectionClose_ = false;
};

bool IsMainPage(const PageBlock *page)
{
    return page->mainPage != 0;
}

// The extension of a path: the text after its last "." (not a dot at the
// first position), lower-cased, when it is at most 4 characters.
std::string PathExtension(std::string_view path)
{
    const size_t end = path.find_first_of("?#");
    if (end != std::string_view::npos)
        path = path.substr(0, end);
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string();
    const std::string_view extension = path.substr(dot + 1);
    if (extension.size() + 1 >= 6 || extension.find('/') != std::string_view::npos)
        return std::string();
    return LowerAscii(extension);
}

} // namespace

void Response::Metric(const char *name, const char *value, int kind)
{
    ReplaceFetchPageMetric(page_, name, value, kind);
}

bool Response::Prepare()
{
    query_ = PageQuery(page_);
    if (InTransactionMode() && httpPageExtensions.dynamicCaptureStart != nullptr)
        capture_ = httpPageExtensions.dynamicCaptureStart(page_);

    char *host = nullptr;
    char *path = nullptr;
    if (page_->url == nullptr || fromURL(page_->url, &host, &port_, &path, &page_->schemeFlag) != 0) {
        free(host);
        free(path);
        FailPage(page_, -1, "Couldn't get correct URL");
        return false;
    }
    host_ = host != nullptr ? host : "";
    path_ = path != nullptr ? path : "/";
    free(host);
    free(path);

    if (!ReadIntProperty("OutputResult", &outputResult_)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to get OutputResult flag.");
        FailPage(page_, -1, "Failed to get OutputResult flag.");
        return false;
    }
    if (!ReadStringProperty("NoParseExtensions", &noParse_)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to get NoParseExtensions.");
        FailPage(page_, -1, "Failed to get NoParseExtensions.");
        return false;
    }
    noParse_ = LowerAscii(noParse_);
    if (!ReadIntProperty("RelativeRedirects", &relativeRedirects_)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Couldn't get value for RelativeRedirects property, assuming 0");
        relativeRedirects_ = 0;
    }
    if (!ReadIntProperty("ForceHTMLParse", &parseFlag_)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Couldn't get value for ForceHTMLParse property, assuming 0");
        parseFlag_ = 0;
    }
    if (outputResult_ == 1)
        OpenSaveFile();
    extension_ = PathExtension(path_);

    char method[32];
    head_ = httpRequestMethod(page_, method, sizeof method) == 0 && std::string_view(method) == "HEAD";
    page_->contentLength = head_ ? 0 : -1;
    return true;
}

void Response::OpenSaveFile()
{
    if (httpPageExtensions.openSaveFile == nullptr)
        return;
    save_ = httpPageExtensions.openSaveFile(page_, host_.c_str(), path_.c_str(), port_);
    if (save_ == nullptr)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open %s", page_->url);
    else
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Opened file %s for output", page_->url);
}

void Response::CloseSaveFile()
{
    if (save_ == nullptr)
        return;
    FILE *file = save_;
    save_ = nullptr;
    // A full disk often shows only when the buffered rest is flushed.
    if (fclose(file) != 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to close output file");
}

// Writes `length` bytes and then `end` ("" for none). The first failure is
// reported once and ends the saving of this response: a copy with holes in
// it would mislead whoever inspects it.
void Response::SaveText(const char *text, size_t length, const char *end)
{
    if (save_ == nullptr)
        return;
    const size_t endLength = strlen(end);
    if (fwrite(text, 1, length, save_) == length && fwrite(end, 1, endLength, save_) == endLength)
        return;
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to write output file for %s", page_->url);
    CloseSaveFile();
}

void Response::Save(const char *line, size_t length)
{
    SaveText(line, length, "\n");
}

void Response::StatusLine(const HttpStatusLine &status)
{
    std::string reason = status.reason;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Received version (%s), status code (%s) and status message (%s)",
                  host_.c_str(), status.version, status.code, status.reason);
    if (std::string_view(status.code) == "200")
        reason = "OK";
    else if (reason.empty())
        reason = "No message given";
    haveStatus_ = true;
    statusCode_ = status.code;
    if (IsMainPage(page_)) {
        Metric("version", status.version, PAGE_METRIC);
        Metric("status", status.code, PAGE_METRIC);
        Metric("message", reason.c_str(), PAGE_METRIC);
    } else {
        SetPageMessage(page_, status.code);
    }
}

void Response::ContentType(std::string_view value)
{
    if (contentTypeSeen_ || !StartsWithNoCase(value, "text/html"))
        return;
    contentTypeSeen_ = true;
    if (!extension_.empty() && noParse_.find(extension_) != std::string::npos) {
        parseFlag_ = 0;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "HTML (%s) isn't an HTML page", path_.c_str());
    } else {
        parseFlag_ = 1;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "HTML (%s) is an HTML page", path_.c_str());
    }
}

void Response::LastModified(std::string_view value)
{
    const std::string date(value.substr(0, 63));
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Received date page was last modified (%s)", host_.c_str(), date.c_str());
    if (!IsMainPage(page_))
        return;
    Metric("lastModified", date.c_str(), PAGE_METRIC_LAST_MODIFIED);
    char since[32];
    if (computeTimeSinceModification(date.c_str(), since, sizeof since) == 0)
        Metric("timeSinceModification", since, PAGE_METRIC);
    else
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Last-Modified date not readable, no timeSinceModification",
                      host_.c_str());
}

void Response::Location(const std::string &line, std::string_view value)
{
    if (capture_ != nullptr && httpPageExtensions.dynamicCaptureLine != nullptr)
        httpPageExtensions.dynamicCaptureLine(capture_, line.c_str());
    std::string target;
    if ((value.empty() || value.front() != '/') && !StartsWithNoCase(value, "http") && relativeRedirects_ == 0)
        target = "/";
    target.append(value);
    // A later Location replaces an earlier one rather than joining it.
    location_ = target.substr(0, HTTP_MAX_LOCATION);
    haveLocation_ = true;
}

void Response::SetCookie(const std::string &line)
{
    const std::string key = CookieKey(query_);
    if (InTransactionMode()) {
        // The caller of a transaction carries the cookie to its next step.
        printf("Cookie\x1c%s\x1c%s\x1c%s\n", line.c_str(), host_.c_str(), path_.c_str());
        fflush(stdout);
    }
    if (httpPageExtensions.addCookie != nullptr)
        httpPageExtensions.addCookie(key.c_str(), line.c_str(), host_.c_str(), path_.c_str());
    if (LumoZepMsgEnabled(LumoZepMSG_DEBUG))
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: set cookie (%s) for host:%s URL:%s profile (%s)", host_.c_str(),
                      MaskHeaderLine(line).c_str(), host_.c_str(), path_.c_str(),
                      QueryField(query_, QUERY_SLOT_PROFILE));
}

// One non-empty header line; false when it ended the header reading (an
// authentication challenge, whose result is in challengeResult_).
bool Response::Header(const std::string &line)
{
    HttpStatusLine status;
    if (parseStatusLine(line.c_str(), &status)) {
        StatusLine(status);
        return true;
    }
    std::string_view name;
    std::string_view value;
    if (SplitHeader(line, name, value)) {
        const std::string lower = LowerAscii(name);
        if (lower == "content-type") {
            ContentType(value);
            return true;
        }
        if (lower == "content-length") {
            int64_t length = 0;
            if (head_) {
                // A HEAD response has no body whatever it announces.
            } else if (parseContentLength(std::string(value).c_str(), &length) == 0) {
                page_->contentLength = length;
            } else {
                LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Ignoring unreadable Content-Length (%s)", host_.c_str(),
                              std::string(value.substr(0, 63)).c_str());
            }
            return true;
        }
        if (lower == "transfer-encoding") {
            if (LowerAscii(value).find("chunked") != std::string::npos)
                chunked_ = true;
            return true;
        }
        if (lower == "set-cookie") {
            SetCookie(line);
            return true;
        }
        if (lower == "server") {
            const std::string server(value.substr(0, 63));
            LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Received server name (%s)", host_.c_str(), server.c_str());
            if (IsMainPage(page_))
                Metric("server", server.c_str(), PAGE_METRIC_SERVER);
            return true;
        }
        if (lower == "last-modified") {
            LastModified(value);
            return true;
        }
        if (lower == "location") {
            Location(line, value);
            return true;
        }
        if (lower == "connection") {
            if (LowerAscii(value).find("close") != std::string::npos)
                connectionClose_ = true;
            return true;
        }
    }
    if (httpPageExtensions.checkChallenge == nullptr)
        return true;
    const int challenge = httpPageExtensions.checkChallenge(page_, sock_, statusCode_.c_str(), line.c_str());
    if (challenge == 0)
        return true;
    if (challenge > 0) {
        challengeResult_ = atoi(statusCode_.c_str());
    } else {
        page_->status = -1;
        challengeResult_ = -1;
    }
    return false;
}

int Response::ReadHeader()
{
    char line[HTTP_LINE_SIZE];
    bool started = false;
    int64_t headerBytes = 0;
    for (;;) {
        errno = 0;
        const int taken = sock_->readFunction != nullptr ? sock_->readFunction(sock_, line, sizeof line) : -1;
        const int error = errno;
        if (taken < 0) {
            FailPage(page_, taken, NetworkErrorText(error).c_str());
            return -1;
        }
        if (taken == 0) {
            if (!started) {
                // Closed before any header: there is no response to read.
                LumoZepMsgLog(LumoZepMSG_INFO, "%s: Connection closed before a response header", host_.c_str());
                FailPage(page_, -1, "Connection closed unexpectedly");
                return -1;
            }
            // Closed before the empty line that ends the header: the
            // response is incomplete (its last line may be cut short), so
            // the page fails as a body cut short does.
            LumoZepMsgLog(LumoZepMSG_INFO, "%s: Connection closed before the end of the response header",
                          host_.c_str());
            FailPage(page_, -1, "Connection closed unexpectedly");
            return -1;
        }
        const std::string text(line);
        if (LumoZepMsgEnabled(LumoZepMSG_DEBUG))
            LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Receiving response [%s]", host_.c_str(),
                          MaskHeaderLine(text).c_str());
        page_->byteCount += taken;
        headerBytes += taken;
        matchContentLine(page_, line);
        if (text.empty()) {
            if (started)
                return 0;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Skipping blank line preceeding header", host_.c_str());
            continue;
        }
        started = true;
        // Only the header's own lines go into the saved comment: the blank
        // line that ends the header is not one of them.
        Save(text.data(), text.size());
        if (headerBytes > HTTP_MAX_HEADER_BYTES) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Response header beyond %d bytes", host_.c_str(),
                          HTTP_MAX_HEADER_BYTES);
            FailPage(page_, -1, "Response header too large");
            return -1;
        }
        if (!Header(text))
            return 1;
    }
}

// The rest of a response that carried an authentication challenge: its
// remaining header lines and its body are read and dropped, never past the
// body's end, so that the next request of the exchange can go on this
// connection. False when the connection cannot carry it.
bool Response::SkipChallengeRest()
{
    SkipFraming framing;
    framing.contentLength = head_ ? 0 : page_->contentLength;
    framing.chunked = chunked_ && !head_;
    framing.close = connectionClose_;
    char line[HTTP_LINE_SIZE];
    int64_t headerBytes = 0;
    for (;;) {
        const int taken = sock_->readFunction != nullptr ? sock_->readFunction(sock_, line, sizeof line) : -1;
        if (taken <= 0)
            return false;
        page_->byteCount += taken;
        headerBytes += taken;
        if (line[0] == '\0')
            break;
        if (headerBytes > HTTP_MAX_HEADER_BYTES)
            return false;
        framing.Header(line);
    }
    // These answers carry no body whatever their headers say.
    const int code = atoi(statusCode_.c_str());
    if (head_ || (code >= 100 && code < 200) || code == 204 || code == 304) {
        framing.contentLength = 0;
        framing.chunked = false;
    }
    const bool reusable = SkipBody(sock_, &page_->byteCount, framing);
    page_->contentLength = 0;
    return reusable;
}

void Response::BodyLine(char *line, size_t length)
{
    Save(line, length);
    checksumBytes(&bodySum_, line, static_cast<int>(length));
    matchContentLine(page_, line);
    if (parseFlag_ != 1)
        return;
    // Values are captured from every HTML page of a transaction step (a
    // plain GET page included); tags are scanned on the page types that
    // discover links or forms.
    if (capture_ != nullptr && httpPageExtensions.dynamicCaptureLine != nullptr)
        httpPageExtensions.dynamicCaptureLine(capture_, line);
    const int type = page_->pageType;
    if ((type == PAGE_FORM_DISCOVERY || type == PAGE_POST || type == PAGE_GETALL) &&
        httpPageExtensions.scanHtmlLine != nullptr)
        httpPageExtensions.scanHtmlLine(page_, &scan_, line, host_.c_str(), port_, path_.c_str());
}

bool Response::WantsLines() const
{
    if (save_ != nullptr)
        return true;
    if (parseFlag_ == 1) { // as BodyLine: captured values, scanned tags
        const int type = page_->pageType;
        if (capture_ != nullptr && httpPageExtensions.dynamicCaptureLine != nullptr)
            return true;
        if ((type == PAGE_FORM_DISCOVERY || type == PAGE_POST || type == PAGE_GETALL) &&
            httpPageExtensions.scanHtmlLine != nullptr)
            return true;
    }
    const FetchPageHandle *handle = page_->handle;
    return handle != nullptr && handle->regexps != nullptr &&
           __atomic_load_n(&handle->allDecided, __ATOMIC_ACQUIRE) == 0;
}

void Response::TakeRun(const lumosocket::HeldRun &run)
{
    // The line reads would have cut the line ends off (and trailing NULs,
    // which add nothing): the run's sum less those bytes.
    checksumBytes(&bodySum_, run.bytes, run.length);
    bodySum_ -= static_cast<uint32_t>('\r') * static_cast<uint32_t>(run.strippedCr) +
                static_cast<uint32_t>('\n') * static_cast<uint32_t>(run.strippedLf);
}

bool Response::ReadBody()
{
    const int code = haveStatus_ ? atoi(statusCode_.c_str()) : 0;
    // These answers carry no body whatever their headers say.
    const bool noBody = head_ || (code >= 100 && code < 200) || code == 204 || code == 304;
    if (noBody || (!chunked_ && page_->contentLength == 0))
        return true;

    BodyReader reader(sock_, &page_->byteCount, [this](char *line, size_t length) { BodyLine(line, length); },
                      this);
    BodyEnd end;
    if (chunked_)
        end = reader.Chunked();
    else if (page_->contentLength > 0)
        end = reader.Length(page_->contentLength);
    else
        end = reader.UntilClose();
    const int error = errno;
    // The body's sum goes to the poll's checksum in one atomic addition
    // (modulo 2^32, so the order of the pages' additions does not matter),
    // also when the body ended early.
    if (page_->handle != nullptr)
        __atomic_fetch_add(&page_->handle->checksum, bodySum_, __ATOMIC_RELAXED);
    bodySum_ = 0;
    switch (end) {
    case BodyEnd::Done:
        page_->contentLength = 0;
        return true;
    case BodyEnd::Timeout:
        FailPage(page_, -2, "Timed out waiting to read");
        return false;
    case BodyEnd::Error:
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to read from socket - %s", host_.c_str(),
                      NetworkErrorText(error).c_str());
        FailPage(page_, -1, "Connection closed unexpectedly");
        return false;
    case BodyEnd::Truncated:
        LumoZepMsgLog(LumoZepMSG_INFO, "%s: Connection closed before the end of the body", host_.c_str());
        FailPage(page_, -1, "Connection closed unexpectedly");
        return false;
    case BodyEnd::BadFraming:
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Bad chunked transfer coding in response", host_.c_str());
        FailPage(page_, -1, "Bad chunked encoding in response");
        return false;
    }
    return false;
}

void Response::FinishCapture()
{
    if (capture_ == nullptr || httpPageExtensions.dynamicCaptureFinish == nullptr)
        return;
    char *text = httpPageExtensions.dynamicCaptureFinish(capture_);
    capture_ = nullptr;
    if (text != nullptr && strlen(text) > 2)
        Metric("DynNVP", text, PAGE_METRIC);
    free(text);
}

int Response::Run()
{
    if (!Prepare())
        return -1;

    long double start = 0;
    const bool timed = MonotonicSeconds(&start);
    if (!timed)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to get current time", host_.c_str());
    SaveText("<!--", 4, "\n");

    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Receiving responses", host_.c_str());
    const int header = ReadHeader();
    if (header < 0)
        return -1;
    if (header == 1) {
        // The fetch reconnects when this connection cannot go on.
        if (challengeResult_ > 0 && !SkipChallengeRest())
            closePageSocket(sock_);
        return challengeResult_;
    }

    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: End of header found", host_.c_str());
    if (httpPageExtensions.ntlmPending != nullptr && httpPageExtensions.ntlmPending(page_)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "NTLM authentication incomplete, canceling authentication process.");
        if (httpPageExtensions.ntlmCleanup != nullptr)
            httpPageExtensions.ntlmCleanup(page_);
    }
    SaveText("-->", 3, "\n");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "%s: Receiving body of page", host_.c_str());
    if (!ReadBody())
        return -1;

    FinishCapture();
    CloseSaveFile();

    long double end = 0;
    if (timed) {
        if (MonotonicSeconds(&end) && end >= start)
            page_->downloadTime += end - start;
        else
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s: Failed to work out time taken to download page", host_.c_str());
    }

    if ((statusCode_ == "301" || statusCode_ == "302") && haveLocation_) {
        if (!QueueRedirect(page_, location_, relativeRedirects_, host_.c_str(), port_, path_.c_str()))
            return -1;
    }
    return haveStatus_ ? atoi(statusCode_.c_str()) : 0;
}

} // namespace lumo::http

extern "C" int receiveResponse(TCPsocket *sock, PageBlock *page)
{
    if (sock == nullptr || page == nullptr)
        return -1;
    try {
        lumo::http::Response response(sock, page);
        return response.Run();
    } catch (const std::bad_alloc &) {
        lumo::http::ReportOutOfMemory("Failed to read the response - Out of memory");
        lumo::http::FailPage(page, -1, "Out of memory");
        return -1;
    }
}
