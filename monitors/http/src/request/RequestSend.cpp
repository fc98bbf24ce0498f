// sendRequest: the request line and everything after it, written at once.
#include "HttpRequest.h"
#include "HttpUrl.h"
#include "RequestCommon.h"
#include "RequestInternal.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <cerrno>
#include <cstdlib>
#include <new>

namespace lumo::http {

bool WriteAll(TCPsocket *sock, PageBlock *page, const std::string &bytes)
{
    // A missing socket or write slot is reported like a bad descriptor, so the page gets a network
    // error text in this case too.
    if (sock == nullptr || sock->writeFunction == nullptr) {
        FailPage(page, -1, NetworkErrorText(EBADF).c_str());
        return false;
    }
    // Clearing errno keeps an older error from being reported when the write slot fails without
    // setting it.
    errno = 0;
    const int written = sock->writeFunction(sock, bytes.data(), static_cast<int>(bytes.size()));
    const int error = errno;
    // The write slot returns 0 for success, not a byte count as the read slots do.
    if (written != 0) {
        FailPage(page, -1, NetworkErrorText(error).c_str());
        return false;
    }
    return true;
}

namespace {

// The request target as it may go on the request line: CR and LF (and NUL)
// are refused, other bytes a target may not carry are percent-encoded.
bool CheckedTarget(std::string_view target, std::string &out)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // An empty target would leave nothing between the method and the version on the request line.
    if (target.empty())
        return false;
    out.clear();
    for (char byte : target) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
        // The percent sign is not in this list, so a target that is already encoded keeps its
        // "%20" instead of getting "%2520". A raw blank, 0x20, becomes "%20" from the digits at
        // index 2 and 0; byte 0xE9 becomes "%E9".
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return true;
}

// The request line with the authentication headers, through a growing
// string that the authentication code appends to. 0, -1 refused (page
// failed), -2 out of memory.
int RequestHead(PageBlock *page, const char *method, const std::string &target, std::string &out)
{
    const HttpPageExtensions &ext = httpPageExtensions;
    // NTLM authenticates a connection, not a single request, so it needs the connection kept open,
    // which is the default in 1.1 but not in 1.0.
    const char *version = ext.ntlmConfigured != nullptr && ext.ntlmConfigured(page) ? "1.1" : "1.0";
    const std::string line = std::string(method) + " " + target + " HTTP/" + version + "\r\n";

    struct growstring *text = nullptr;
    if (growstring(&text, line.data(), static_cast<int>(line.size())) != 0) {
        growstring_free(&text);
        return -2;
    }
    // The hook gets the address of the pointer because appending may move the string, so `text`
    // must be read again after the call.
    if (ext.addAuthHeaders != nullptr && ext.addAuthHeaders(page, &text) != 0) {
        growstring_free(&text);
        FailPage(page, -1, "Failed to add authentication headers to request");
        return -1;
    }
    // The hook can return 0 and still leave no usable string. Both the null pointer and the
    // gstr_failed marker are taken as out of memory.
    if (text == nullptr || text == &gstr_failed) {
        growstring_free(&text);
        return -2;
    }
    out.assign(text->buffer, static_cast<size_t>(text->length));
    growstring_free(&text);
    return 0;
}

// In transaction mode the query's dynamic pairs may extend the target.
std::string DynamicTarget(PageBlock *page, const char *target)
{
    const HttpPageExtensions &ext = httpPageExtensions;
    if (!InTransactionMode() || ext.dynamicRequestTarget == nullptr)
        return target;
    char *rebuilt = nullptr;
    // A negative result is a failure and 1 means the rebuilt text replaces the target. With any
    // other result the plain target stays. The rebuilt text belongs to this function and is freed
    // on each path.
    const int result = ext.dynamicRequestTarget(page, target, &rebuilt);
    if (result < 0) {
        // The request still goes out, with the plain target.
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to add dynamic NVPs to request");
        free(rebuilt);
        return target;
    }
    if (result == 1 && rebuilt != nullptr) {
        std::string out(rebuilt);
        free(rebuilt);
        return out;
    }
    free(rebuilt);
    return target;
}

int BuildAndSend(TCPsocket *sock, const char *target, PageBlock *page, char *method)
{
    std::string checkedTarget;
    // The check runs on the extended target, so bytes that came in with the dynamic pairs are
    // refused or encoded as well.
    if (!CheckedTarget(DynamicTarget(page, target), checkedTarget)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "%s: Refusing a request target with a line break",
                      page->url != nullptr ? page->url : "");
        FailPage(page, -1, "Invalid request target");
        return -1;
    }

    std::string request;
    const int head = RequestHead(page, method, checkedTarget, request);
    // Thrown again as bad_alloc so that sendRequest's single handler logs it, raises the event and
    // fails the page.
    if (head == -2)
        throw std::bad_alloc();
    if (head != 0)
        return -1;

    LumoZepMsgLog(LumoZepMSG_DEBUG, "Checking for user defined headers");
    // User headers go before cookies for more than layout: this call stores the cookies given as
    // tokens, and AppendCookies below then asks for them.
    if (!AppendUserHeaders(page, request))
        return -1;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Checking for cookies");
    if (!AppendCookies(page, request))
        return -1;
    if (page->pageType == PAGE_POST) {
        // Set before anything is written, so it remains 1 even if the form part is refused or the
        // write fails.
        page->postBodySent = 1;
        if (!AppendFormPart(page, request))
            return -1;
    } else {
        // This empty line ends the headers. For a POST it is left to AppendFormPart, which also
        // adds the body.
        request.append("\r\n");
    }
    return WriteAll(sock, page, request) ? 0 : -1;
}

} // namespace
} // namespace lumo::http

using namespace lumo::http;

extern "C" int httpRequestMethod(PageBlock *page, char *out, int size)
{
    if (out == nullptr || size <= 0)
        return -1;
    // The output is made an empty string first, so a caller that ignores the -1 still finds
    // terminated text.
    out[0] = '\0';
    const char *method = page != nullptr ? FetchPageMethod(page) : nullptr;
    if (method == nullptr || method[0] == '\0')
        return -1;
    int i = 0;
    for (; method[i] != '\0'; ++i) {
        char c = method[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        // One place is kept for the NUL: with size 4, "get" fits as "GET", while "post" is refused
        // at its fourth letter because 3 + 1 reaches 4. Only letters pass, so no blank or line
        // break can get onto the request line.
        if (c < 'A' || c > 'Z' || i + 1 >= size) {
            out[0] = '\0';
            return -1;
        }
        out[i] = c;
    }
    out[i] = '\0';
    return 0;
}

extern "C" int sendRequest(TCPsocket *sock, const char *connectHost, const char *target, PageBlock *page)
{
    (void)connectHost;
    if (page == nullptr)
        return -1;
    // Declared outside the try block because the out-of-memory handler still prints it. It holds a
    // method of up to 31 letters.
    char method[32];
    if (httpRequestMethod(page, method, sizeof method) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Refusing request method '%s': not a method name",
                      FetchPageMethod(page) != nullptr ? FetchPageMethod(page) : "");
        FailPage(page, -1, "Invalid request method");
        return -1;
    }
    if (target == nullptr) {
        FailPage(page, -1, "Invalid request target");
        return -1;
    }
    try {
        return BuildAndSend(sock, target, page, method);
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to generate %s command - Out of memory", method);
        RaiseOutOfMemoryEvent();
        FailPage(page, -1, "Out of memory");
        return -1;
    }
}
