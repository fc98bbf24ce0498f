/* LumoNURLOpen: a plain path, a file: URL or an http: URL as a stream.
 *
 * An http: body is read whole, within time and size limits, before the
 * stream is handed out: a server that stops early or answers with anything
 * but status 200 gives no stream at all, never a silently cut one. */
#include "LumoZepUtils.h"
#include "LumoZepMsg.h"
#include "NURLSocket.h"
#include "UtilsInternal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

/* The request line and the response head each fit in an area of this size. */
constexpr size_t kHeadArea = 16640;
/* The largest body the reader keeps in memory. */
constexpr size_t kMaxBody = 16u * 1024 * 1024;

// All limits are in milliseconds. The connect limit goes to connect_to, the io limit caps a single
// wait for the socket, and the total limit spans sending the request and reading the whole
// response.
constexpr int kDefaultConnectMs = 10000;
constexpr int kDefaultIoMs = 10000;
constexpr int kDefaultTotalMs = 120000;
// Atomic, so that the limits can be set in one thread while another opens a URL.
std::atomic<int> connect_ms{kDefaultConnectMs};
std::atomic<int> io_ms{kDefaultIoMs};
std::atomic<int> total_ms{kDefaultTotalMs};

// The path is kept without its leading slash, which open_http puts back in the request line. The
// port stays 80 unless the URL names one.
struct HttpTarget {
    std::string host;
    int port = 80;
    std::string path;
};

/* Offset of the first control byte, or npos. Such bytes would let a URL
 * inject request lines or name a file other than the one shown in the log. */
size_t find_control_byte(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 on would be negative without this cast and count
        // as control bytes, so UTF-8 names would be refused.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return i;
    }
    return std::string_view::npos;
}

/* rest is "/" host [":" port] "/" path. */
bool split_http(std::string_view rest, HttpTarget &target)
{
    if (rest.empty() || rest[0] != '/')
        return false;
    rest.remove_prefix(1);
    size_t host_end = rest.find_first_of(":/");
    if (host_end == std::string_view::npos || host_end == 0)
        return false;
    target.host.assign(rest.substr(0, host_end));
    rest.remove_prefix(host_end);
    if (rest[0] == ':') {
        rest.remove_prefix(1);
        size_t port_end = rest.find('/');
        if (port_end == std::string_view::npos || port_end == 0)
            return false;
        int port = 0;
        for (char c : rest.substr(0, port_end)) {
            if (c < '0' || c > '9')
                return false;
            // Checking the range after every digit keeps a long digit string from overflowing the
            // int: port is at most 65535 before each step, so it never exceeds 655359.
            port = port * 10 + (c - '0');
            if (port > 65535)
                return false;
        }
        // The loop has already bounded the top; this refuses zero, as in ":0" or ":000".
        if (port < 1 || port > 65535)
            return false;
        target.port = port;
        rest.remove_prefix(port_end);
    }
    target.path.assign(rest.substr(1));
    return true;
}

/* "HTTP/" digits "." digits, blanks, "200", then a blank or the line's end. */
bool status_is_200(std::string_view head)
{
    // Only the first line is looked at. For "HTTP/1.1 200 OK" the index goes from 5 over "1" to
    // the dot at 6, over "1" to the blank at 8, and finds "200" at 9.
    std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.substr(0, 5) != "HTTP/")
        return false;
    size_t i = 5;
    // Moves i past a run of digits and tells whether there was at least one, so the order of the
    // tests in the conditions below matters.
    auto digits = [&] {
        size_t start = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        return i > start;
    };
    if (!digits() || i >= line.size() || line[i] != '.')
        return false;
    ++i;
    if (!digits() || i >= line.size() || line[i] != ' ')
        return false;
    while (i < line.size() && line[i] == ' ')
        ++i;
    if (line.substr(i, 3) != "200")
        return false;
    i += 3;
    // The character after the code is checked as well, so that "2000" does not pass for 200.
    return i == line.size() || line[i] == ' ';
}

// Folds only ASCII letters and does not depend on the locale, which suits header names.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

/* What the head says about the body's framing. */
struct BodyFraming {
    // When has_length is false, length means nothing and the body ends with the connection. When
    // valid is false, the stated length cannot be relied on and read_response refuses the
    // response.
    bool has_length = false;
    size_t length = 0;
    bool chunked = false;
    bool valid = true;
};

// Expects the head without its closing blank line, as read_response cuts it. The search starts at
// the first line end, so the status line is skipped; a head with no header lines gives the default
// framing.
BodyFraming read_framing(std::string_view head)
{
    BodyFraming f;
    size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
        line_start += 2;
        size_t line_end = head.find("\r\n", line_start);
        // The last header line has no line end of its own, because the cut removed it. It then
        // runs to the end of the head, and the npos passed on to line_start ends the loop.
        std::string_view line = head.substr(line_start, line_end == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : line_end - line_start);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = trim(line.substr(colon + 1));
            if (equals_ignoring_case(name, "Content-Length")) {
                size_t length = 0;
                bool ok = !value.empty();
                for (char c : value) {
                    // The bound is tested before multiplying, so length * 10 + 9 always fits in
                    // size_t. A sign, an inner blank or a list such as "5, 5" fails the digit
                    // test.
                    if (c < '0' || c > '9' || length > (SIZE_MAX - 9) / 10) {
                        ok = false;
                        break;
                    }
                    length = length * 10 + static_cast<size_t>(c - '0');
                }
                /* Two different lengths leave the body's end unknown. */
                if (!ok || (f.has_length && f.length != length))
                    f.valid = false;
                // Set even for a bad value, which does no harm because valid is already false. A
                // repeated header with the same length is accepted.
                f.has_length = true;
                f.length = length;
            } else if (equals_ignoring_case(name, "Transfer-Encoding") &&
                       !equals_ignoring_case(value, "identity")) {
                // Any coding other than identity sets this, gzip as well as chunked. read_response
                // refuses them all, as the received bytes would not be the plain content.
                f.chunked = true;
            }
        }
        line_start = line_end;
    }
    return f;
}

/* The stream handed out for an http: body: reads from memory it owns. */
struct MemoryBody {
    // The offset stays between 0 and data.size(): body_read advances it by no more than what is
    // left, and body_seek refuses targets outside that range.
    std::string data;
    size_t offset = 0;
};

ssize_t body_read(void *cookie, char *buf, size_t size)
{
    auto *body = static_cast<MemoryBody *>(cookie);
    // At the end of the data n is 0, which stdio takes as end of file. The subtraction cannot
    // wrap, since the offset never passes the size.
    size_t n = std::min(size, body->data.size() - body->offset);
    std::memcpy(buf, body->data.data() + body->offset, n);
    body->offset += n;
    return static_cast<ssize_t>(n);
}

int body_seek(void *cookie, off64_t *offset, int whence)
{
    auto *body = static_cast<MemoryBody *>(cookie);
    // An unknown whence gives -1 and is refused below. With a body of 10 bytes, SEEK_END and an
    // offset of -4 lead to position 6.
    off64_t base = whence == SEEK_SET ? 0
                 : whence == SEEK_CUR ? static_cast<off64_t>(body->offset)
                 : whence == SEEK_END ? static_cast<off64_t>(body->data.size())
                                      : -1;
    if (base < 0) {
        errno = EINVAL;
        return -1;
    }
    off64_t target = base + *offset;
    // The position just behind the last byte is allowed, so a caller can seek to the end to learn
    // the size. A refused seek leaves the old position in place.
    if (target < 0 || target > static_cast<off64_t>(body->data.size())) {
        errno = EINVAL;
        return -1;
    }
    // Besides moving the body's own position, the new absolute position is handed back through the
    // pointer, as fopencookie requires of a seek function.
    body->offset = static_cast<size_t>(target);
    *offset = target;
    return 0;
}

// Runs from fclose on the stream, which owns the cookie. A caller that does not close the stream
// keeps the whole body in memory.
int body_close(void *cookie)
{
    delete static_cast<MemoryBody *>(cookie);
    return 0;
}

// Takes the body by value so that the caller can move it in without copying up to 16 MiB. The
// cookie belongs to the stream once fopencookie succeeds; until then it has to be deleted here.
FILE *open_body_stream(std::string body)
{
    auto *cookie = new (std::nothrow) MemoryBody;
    if (cookie == nullptr)
        return nullptr;
    cookie->data = std::move(body);
    cookie_io_functions_t functions = {body_read, nullptr, body_seek, body_close};
    /* Read-only: there is nothing to write back to. */
    FILE *stream = fopencookie(cookie, "r", functions);
    if (stream == nullptr)
        delete cookie;
    return stream;
}

void log_failure(const nurl::Result &r)
{
    std::string why = r.describe();
    // The step names are the ones given to failure() in the socket code. Renaming one there
    // changes which form of message is logged here.
    if (std::strcmp(r.step, "socket") == 0 || std::strcmp(r.step, "connectport") == 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s: %s", r.step, why.c_str());
        return;
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP %s: %s", r.step, why.c_str());
    LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
}

/* Reads the head (up to and without its blank line) and the body. */
bool read_response(const nurl::Socket &sock, const nurl::Deadline &deadline,
                   std::string &head, std::string &body)
{
    // Head and body arrive in one byte stream, so a read for the head may also bring the start of
    // the body. Both are collected here and split afterwards.
    std::string data;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        // The test also keeps the byte count passed to receive_some above zero; with zero it would
        // report nothing received, which reads as a closed connection.
        if (data.size() >= kHeadArea) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP response head longer than %zu bytes", kHeadArea);
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
            return false;
        }
        // The blank line may be split between two reads, so the last three old bytes are searched
        // again. With 100 bytes held, the next search starts at 97.
        size_t searched_from = data.size() < 3 ? 0 : data.size() - 3;
        size_t got = 0;
        nurl::Result r = nurl::receive_some(sock, data, kHeadArea - data.size(), deadline, &got);
        if (!r.ok) {
            log_failure(r);
            return false;
        }
        head_end = data.find("\r\n\r\n", searched_from);
        if (got == 0 && head_end == std::string::npos) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP response ended inside its head (%zu bytes)",
                          data.size());
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
            return false;
        }
    }
    head.assign(data, 0, head_end);
    // The 4 skips the blank line's "\r\n\r\n"; whatever follows is already body.
    body.assign(data, head_end + 4, std::string::npos);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "HTTP response: %s", head.c_str());

    if (!status_is_200(head)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP: %s", head.c_str());
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
        return false;
    }
    BodyFraming framing = read_framing(head);
    if (!framing.valid || framing.chunked) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP body framing not supported: %s", head.c_str());
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
        return false;
    }
    if (framing.has_length && framing.length > kMaxBody) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP body of %zu bytes is over the limit of %zu",
                      framing.length, kMaxBody);
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
        return false;
    }

    /* Without a length the body runs to the end of the connection. */
    size_t wanted = framing.has_length ? framing.length : kMaxBody;
    // The loop is skipped when the head's reads already brought enough, so the subtraction below
    // cannot wrap. Reading in pieces of at most 65536 bytes avoids reserving the whole stated
    // length before any of it arrives.
    while (body.size() < wanted) {
        size_t got = 0;
        nurl::Result r = nurl::receive_some(sock, body, std::min<size_t>(wanted - body.size(), 65536),
                                            deadline, &got);
        if (!r.ok) {
            log_failure(r);
            return false;
        }
        if (got == 0)
            break;
    }
    if (framing.has_length) {
        if (body.size() < framing.length) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP body ended after %zu of %zu bytes",
                          body.size(), framing.length);
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
            return false;
        }
        body.resize(framing.length); /* bytes past the stated length are not the body */
        return true;
    }
    if (body.size() >= kMaxBody) {
        /* Either exactly at the limit or more to come: one more byte tells. */
        std::string probe;
        size_t got = 0;
        nurl::Result r = nurl::receive_some(sock, probe, 1, deadline, &got);
        // Only a clean end of the connection proves the body complete; a failed read rejects it as
        // well.
        if (!r.ok || got != 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP body is over the limit of %zu bytes", kMaxBody);
            LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP GET failed");
            return false;
        }
    }
    return true;
}

FILE *open_http(const std::string &url, std::string_view rest)
{
    HttpTarget target;
    if (!split_http(rest, target)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process URL: %s", url.c_str());
        return nullptr;
    }
    // HTTP/1.0 is asked for because the server then normally closes the connection after the body,
    // which is how a body without a length ends.
    std::string request = "GET /" + target.path + " HTTP/1.0\r\n\r\n";
    if (request.size() >= kHeadArea) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP request for a path of %zu bytes is longer than %zu bytes",
                      target.path.size(), kHeadArea - 1);
        return nullptr;
    }

    // The socket's destructor closes the connection on every return below; the stream handed out
    // needs only the body in memory.
    nurl::Socket sock;
    nurl::Result r = nurl::connect_to(target.host, target.port, connect_ms.load(), sock);
    if (!r.ok) {
        log_failure(r);
        return nullptr;
    }
    // The total time starts once the connection stands, so name lookup and connecting do not count
    // against it. Sending and receiving share this one deadline.
    nurl::Deadline deadline{nurl::Clock::now() + std::chrono::milliseconds(total_ms.load()),
                            io_ms.load()};
    r = nurl::send_all(sock, request, deadline);
    if (!r.ok) {
        log_failure(r);
        return nullptr;
    }
    std::string head, body;
    if (!read_response(sock, deadline, head, body))
        return nullptr;
    FILE *stream = open_body_stream(std::move(body));
    if (stream == nullptr)
        LumoZepMsgLog(LumoZepMSG_ERROR, "HTTP: no memory for a stream on the body");
    return stream;
}

} // namespace

// Zero or a negative value restores that limit's default. A transfer whose deadline is already
// built keeps its old limits.
void _LumoZepNURLSetTimeLimits(int connect, int io, int total)
{
    connect_ms = connect > 0 ? connect : kDefaultConnectMs;
    io_ms = io > 0 ? io : kDefaultIoMs;
    total_ms = total > 0 ? total : kDefaultTotalMs;
}

extern "C" FILE *LumoNURLOpen(const char *url, const char *mode)
{
    if (url == nullptr || mode == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process URL: %s", url ? url : "(none)");
        return nullptr;
    }
    std::string text(url);
    size_t bad = find_control_byte(text);
    if (bad != std::string::npos) {
        /* The text itself is not logged: it would break the log line. */
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process URL: control character at offset %zu of %zu",
                      bad, text.size());
        return nullptr;
    }

    std::string scheme = "file:";
    std::string rest = text;
    size_t sep = text.find("://");
    if (sep != std::string::npos) {
        scheme = text.substr(0, sep) + ":";
        rest = "/" + text.substr(sep + 3);
    }

    if (scheme == "file:")
        return fopen(rest.c_str(), mode);
    // The mode matters only to fopen; a stream on an http: body is read-only. Schemes are compared
    // exactly, so "HTTP:" counts as unknown.
    if (scheme == "http:")
        return open_http(text, rest);
    LumoZepMsgLog(LumoZepMSG_ERROR, "Unknown url type: %s", scheme.c_str());
    return nullptr;
}
