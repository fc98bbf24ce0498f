/* Sessions and their alerts: connect, rules, fields, elements, send, flush. */
#include "ZepInternal.h"

#include <cstdarg>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using zep::state;
using zep::trace;

namespace {

/* Guards a call: the handle must be a live session. */
bool live(zep::State &s, ZepSession session)
{
    return session != nullptr && s.sessions.count(session) != 0;
}

/* The session's number for the trace; "?" for a handle that is not live. */
std::string number(zep::State &s, ZepSession session)
{
    return live(s, session) ? std::to_string(session->number) : "?";
}

// Empties the alert under construction only. The connection, the rules flag and the count of
// buffered alerts belong to the session and outlive it.
void clearAlert(ZepSession session)
{
    session->fields.clear();
    session->elements.clear();
}

/* Whether a send may go out now; ZepOK, or the failure it meets. */
int sendVerdict(zep::State &s, ZepSession session)
{
    // The control file is read again on each verdict, so a test can change the outcome between two
    // calls. The caller must already hold the state lock, as this changes the session and the
    // shared counter.
    std::set<std::string> words = zep::controlWords();
    // The word drops the connection for good: removing it from the file does not bring the
    // connection back, only a successful ZepSessionConnect does.
    if (words.count("down") != 0)
        session->connected = false;
    // Tested before the counted failures, so an attempt without a connection does not use one up.
    if (!session->connected)
        return ZepERROR_NOT_CONNECTED;
    // The counter sits in the shared state, so sends and ZepProbeWatch calls of all sessions draw
    // on it. With 1 left, the next connected attempt is refused and the one after it passes.
    if (s.failSendsLeft > 0) {
        --s.failSendsLeft;
        return ZepERROR_REFUSED;
    }
    if (words.count("refuse-send") != 0)
        return ZepERROR_REFUSED;
    return ZepOK;
}

// Only an integer property equal to 1 turns buffering on; a missing property, another type or
// another number counts as off.
bool buffering(zep::State &s)
{
    auto found = s.properties.find("Buffering");
    return found != s.properties.end() && found->second.type == ZepTYPE_INT && found->second.integer == 1;
}

bool readableFile(const std::string &path)
{
    // Opening the file tests the read permission, and fstat on the same descriptor then judges the
    // very file that was opened. A directory can be opened for reading too, so S_ISREG is what
    // turns it down.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return ok;
}

} // namespace

// Registers the new session in the shared set, which is what makes its handle pass live() in the
// other calls. The caller's variable is written on success only, and the session lasts until
// ZepSessionDestroy.
extern "C" int ZepSessionCreate(ZepSession *session)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = ZepOK;
    ZepSession made = nullptr;
    if (!s.initialised) {
        rc = ZepERROR_NOT_INITED;
    } else if (session == nullptr) {
        rc = ZepERROR_NULL_POINTER;
    } else {
        made = new (std::nothrow) _ZepSession;
        if (made == nullptr) {
            rc = ZepERROR_MALLOC_FAILED;
        } else {
            // The trace shows this sequence number instead of the address, which the allocator may
            // hand out again after a session is destroyed.
            made->number = s.nextSession++;
            s.sessions.insert(made);
            *session = made;
        }
    }
    // After a failure `made` is still null, so the trace shows "?" as the session.
    trace("ZepSessionCreate", rc, {number(s, made)});
    return rc;
}

// Looks up the server text under the property name it is given, then decides the outcome from the
// counted failures, the control words and that text. Bad handles and unknown properties are turned
// down before the present connection is touched.
extern "C" int ZepSessionConnect(ZepSession session, const char *serverProperty)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string property = serverProperty ? serverProperty : "";
    std::string server, user, password;
    int rc = ZepOK;
    if (!live(s, session)) {
        rc = ZepERROR_BAD_SESSION;
    } else if (s.properties.count(property) == 0) {
        rc = ZepERROR_NO_PROP;
    } else {
        server = s.properties[property].text;
        user = s.properties["Username"].text;
        password = s.properties["Password"].text;
        std::set<std::string> words = zep::controlWords();
        // From here on an existing connection is given up first, so a failed reconnect leaves the
        // session unconnected.
        session->connected = false;
        // A counted failure is used up before the control words are looked at. With 2 left, two
        // connects fail and the third depends on the words and the server text.
        if (s.failConnectsLeft > 0) {
            --s.failConnectsLeft;
            rc = ZepERROR_CONNECT_FAILED;
        } else if (words.count("fail-connect") != 0 || words.count("down") != 0 || server.empty()) {
            rc = ZepERROR_CONNECT_FAILED;
        } else {
            session->connected = true;
        }
    }
    /* The password is shown by its length only. */
    trace("ZepSessionConnect", rc,
          {number(s, session), property, server, user,
           "password=<" + std::to_string(password.size()) + " characters>"});
    return rc;
}

// The argument names a property whose text is the path, not the path itself. Success sets the flag
// without which ZepSessionProcess rejects alerts.
extern "C" int ZepSessionReadRulesFile(ZepSession session, const char *rulesProperty)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string property = rulesProperty ? rulesProperty : "";
    std::string path;
    int rc = ZepOK;
    if (!live(s, session)) {
        rc = ZepERROR_BAD_SESSION;
    } else if (s.properties.count(property) == 0) {
        rc = ZepERROR_NO_PROP;
    } else {
        path = s.properties[property].text;
        /* The stand-in has no rule language: a readable file is enough. */
        if (path.empty() || !readableFile(path))
            rc = ZepERROR_OPENING_RULES;
        else
            session->rulesRead = true;
    }
    trace("ZepSessionReadRulesFile", rc, {number(s, session), property, path});
    return rc;
}

// Leaves the buffered count alone, so a flush after a later connect still reports those alerts.
extern "C" int ZepSessionDisconnect(ZepSession session)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = live(s, session) ? ZepOK : ZepERROR_BAD_SESSION;
    if (rc == ZepOK)
        session->connected = false;
    trace("ZepSessionDisconnect", rc, {number(s, session)});
    return rc;
}

extern "C" int ZepSessionDestroy(ZepSession session)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = live(s, session) ? ZepOK : ZepERROR_BAD_SESSION;
    // Taken before the session is deleted; afterwards the handle is no longer live and the trace
    // could show only "?".
    std::string shown = number(s, session);
    if (rc == ZepOK) {
        s.sessions.erase(session);
        delete session;
    }
    trace("ZepSessionDestroy", rc, {shown});
    return rc;
}

// Keeps one entry per field name, in the order of first setting: A=1, B=2, A=3 leaves A=3, B=2.
// The comparison is by text, not by pointer.
extern "C" int ZepAlertSetFieldValue(ZepSession session, const char *field, long value)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = ZepOK;
    if (!live(s, session)) {
        rc = ZepERROR_BAD_SESSION;
    } else if (field == nullptr || field[0] == '\0') {
        rc = ZepERROR_NULL_POINTER;
    } else {
        bool replaced = false;
        for (auto &f : session->fields) {
            if (f.first == field) {
                f.second = value;
                replaced = true;
            }
        }
        if (!replaced)
            session->fields.emplace_back(field, value);
    }
    trace("ZepAlertSetFieldValue", rc, {number(s, session), field ? field : "", std::to_string(value)});
    return rc;
}

// Unlike fields, elements are appended without a search, so a name set twice counts as two
// elements. Both texts may be empty but not null.
extern "C" int ZepElementCreateAndSet(ZepSession session, const char *name, const char *value)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = ZepOK;
    if (!live(s, session))
        rc = ZepERROR_BAD_SESSION;
    else if (name == nullptr || value == nullptr)
        rc = ZepERROR_NULL_POINTER;
    else
        session->elements.emplace_back(name, value);
    trace("ZepElementCreateAndSet", rc, {number(s, session), name ? name : "", value ? value : ""});
    return rc;
}

// Judges the alert without sending it; an accepted one stays in the session for
// ZepSessionSendAlert.
extern "C" int ZepSessionProcess(ZepSession session)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = ZepOK;
    size_t elements = 0;
    if (!live(s, session)) {
        rc = ZepERROR_BAD_SESSION;
    } else {
        // Counted before a rejection clears the alert, so the trace tells how many elements the
        // rejected alert had.
        elements = session->elements.size();
        if (!session->rulesRead)
            rc = ZepERROR_NO_RULES;
        else if (zep::controlWords().count("fail-process") != 0)
            rc = ZepERROR_IN_RULES;
        /* A rejected alert is discarded, so it cannot leak into the next one. */
        if (rc != ZepOK)
            clearAlert(session);
    }
    trace("ZepSessionProcess", rc, {number(s, session), std::to_string(elements)});
    return rc;
}

extern "C" int ZepSessionSendAlert(ZepSession session)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!live(s, session)) {
        trace("ZepSessionSendAlert", ZepERROR_BAD_SESSION, {number(s, session)});
        return ZepERROR_BAD_SESSION;
    }
    int rc = sendVerdict(s, session);
    // Only a successful send under buffering waits for ZepSessionFlush; otherwise nothing is added
    // to the count.
    if (rc == ZepOK && buffering(s))
        ++session->pending;
    // Built before the alert is cleared. Elements appear by their number only, fields with their
    // values.
    std::vector<std::string> args{number(s, session), "elements=" + std::to_string(session->elements.size())};
    for (const auto &f : session->fields)
        args.push_back(f.first + "=" + std::to_string(f.second));
    trace("ZepSessionSendAlert", rc, args);
    /* Sent or not, the next alert starts empty. */
    clearAlert(session);
    return rc;
}

// Sends a formatted text under the same verdict as an alert, but neither reads nor clears the
// alert being built and adds nothing to the buffered count.
extern "C" int ZepProbeWatch(ZepSession session, int severity, const char *format, ...)
{
    std::string text;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // The measuring pass uses up `args`, so the pass that writes needs its own copy.
        va_list again;
        va_copy(again, args);
        int size = vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (size > 0) {
            // One byte more than the text for the terminating NUL, cut off again below: a text of
            // 22 characters is written into 23 bytes and trimmed to 22. An empty result or a
            // formatting error leaves `text` empty.
            text.resize(static_cast<size_t>(size) + 1);
            vsnprintf(text.data(), text.size(), format, again);
            text.resize(static_cast<size_t>(size));
        }
        va_end(again);
    }
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc;
    if (!live(s, session))
        rc = ZepERROR_BAD_SESSION;
    else if (format == nullptr)
        rc = ZepERROR_NULL_POINTER;
    else
        rc = sendVerdict(s, session);
    trace("ZepProbeWatch", rc, {number(s, session), std::to_string(severity), text});
    return rc;
}

// Moves the buffered count into the trace and resets it. It checks "down" itself and does not go
// through sendVerdict, so neither refused sends nor their counter affect a flush.
extern "C" int ZepSessionFlush(ZepSession session)
{
    auto &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int rc = ZepOK;
    int delivered = 0;
    if (!live(s, session)) {
        rc = ZepERROR_BAD_SESSION;
    } else {
        if (zep::controlWords().count("down") != 0)
            session->connected = false;
        if (!session->connected) {
            rc = ZepERROR_NOT_CONNECTED; /* the waiting alerts stay */
        } else {
            delivered = session->pending;
            session->pending = 0;
        }
    }
    trace("ZepSessionFlush", rc, {number(s, session), "delivered=" + std::to_string(delivered)});
    return rc;
}
