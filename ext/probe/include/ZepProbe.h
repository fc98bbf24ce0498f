/*
 * The event server's probe library (libZep_r): the calls an output module
 * makes to hand alerts and watches to the operations event server.
 *
 * This build is our own stand-in for that library, which is not available on
 * build and test machines. It keeps the interface the event-server module is
 * written against, so the real library can replace it, and it behaves as the
 * module expects: properties and a properties file, sessions that connect and
 * read rules, alerts made of fields and elements, rule processing, sending,
 * watches and flushing. It talks to no server; instead it records every call
 * (see "Stand-in only" at the end).
 *
 * Results: ZepOK (1) for success; any other value is a failure whose text
 * ZepStrError gives. All calls are safe from any thread.
 */
#ifndef ZEP_PROBE_H
#define ZEP_PROBE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZepOK = 1,
    ZepFAIL = 0,
    ZepERROR_NULL_POINTER = -1,   /* a required argument is missing */
    ZepERROR_MALLOC_FAILED = -2,
    ZepERROR_NOT_INITED = -3,     /* ZepInitialise was not called */
    ZepERROR_NO_PROP = -4,        /* no such property */
    ZepERROR_TYPE_MISMATCH = -5,  /* value of the wrong type for the property */
    ZepERROR_OPENING_PROPS = -6,  /* the properties file cannot be read */
    ZepERROR_IN_PROPS = -7,       /* syntax error in the properties file */
    ZepERROR_OPENING_RULES = -8,  /* the rules file cannot be read */
    ZepERROR_NO_RULES = -9,       /* the session has not read its rules */
    ZepERROR_IN_RULES = -10,      /* the rules rejected the alert */
    ZepERROR_CONNECT_FAILED = -11,
    ZepERROR_NOT_CONNECTED = -12, /* the session has no connection (lost or never made) */
    ZepERROR_REFUSED = -13,       /* the event server refused the alert or watch */
    ZepERROR_BAD_SESSION = -14    /* not a live session handle */
};

/* Opaque session handle. */
typedef struct _ZepSession *ZepSession;

/* Property types. */
enum { ZepTYPE_INT = 1, ZepTYPE_STRING = 2 };

/* ---- Library and properties ---- */

/*
 * Starts the library for the caller `name` with its start-up `banner` (both
 * copied). Creates the property table with its defaults:
 *   MessageLog, PropsFile, RulesFile  STRING ""
 *   MessageLevel                      STRING "warn"
 *   Server      STRING "ALERTBASE"    name of the event server to connect to
 *   Username    STRING ""             user of the event-server connection
 *   Password    STRING ""             its password (never logged or traced)
 *   Buffering   INT 0                 1: sent alerts wait for ZepSessionFlush
 * A second call starts again from the defaults. ZepOK, or
 * ZepERROR_NULL_POINTER without a name.
 */
int ZepInitialise(const char *name, const char *banner);

/* Monitor-side start-up after ZepInitialise: ZepOK, or ZepERROR_NOT_INITED. */
int ZepMonitorInitialise(void);

/*
 * Sets property `name` from the text `value` (copied); an INT property takes
 * a decimal text. An unknown name is created as a STRING property.
 * ZepOK, ZepERROR_NOT_INITED, ZepERROR_NULL_POINTER, ZepERROR_TYPE_MISMATCH
 * (not a decimal number for an INT property).
 */
int ZepPropSetValue(const char *name, const char *value);

/*
 * Reads property `name`: an INT into *(int *)value, a STRING as a new heap
 * copy into *(char **)value, which the caller frees with free().
 * ZepOK, ZepERROR_NOT_INITED, ZepERROR_NULL_POINTER, ZepERROR_NO_PROP,
 * ZepERROR_MALLOC_FAILED.
 */
int ZepPropGetValue(const char *name, void *value);

/*
 * Processes the caller's argument list (argc, argv; argv[0] is the program
 * name, options are ignored) and reads the properties file that the
 * PropsFile property names. Entries are `Name: value` lines, value either a
 * double-quoted text (\" and \\ inside it stand for " and \) or a decimal
 * integer; "#" starts a comment. A name not yet known is created with the
 * value's type.
 * ZepOK, ZepERROR_NOT_INITED, ZepERROR_OPENING_PROPS (PropsFile empty or not
 * readable), ZepERROR_IN_PROPS (syntax error or a value of the wrong type;
 * entries before it stay applied).
 */
int ZepArgumentProcess(int argc, char **argv);

/* The caller's message level (0-5) and log stream, which the library's own
 * messages follow. The stream stays the caller's. */
void ZepMsgSetLevel(int level);
void ZepMsgSetStream(FILE *stream);

/* The fixed text of a result code ("Unknown error" for any other value). */
const char *ZepStrError(int status);

/* The install directory: TARNHOME, or "/opt/tarnwell" when unset or empty.
 * The text belongs to the library. */
const char *ZepGetCORVAHOME(void);
/* The platform directory name, "linux2x86". */
const char *ZepGetArch(void);

/* ---- Sessions ---- */

/* New unconnected session with an empty alert in *session.
 * ZepOK, ZepERROR_NOT_INITED, ZepERROR_NULL_POINTER, ZepERROR_MALLOC_FAILED. */
int ZepSessionCreate(ZepSession *session);

/*
 * Connects the session to the event server named by the property whose name
 * is `serverProperty` (usually "Server"), as the user of the Username and
 * Password properties. Connecting a connected session reconnects it.
 * ZepOK, ZepERROR_BAD_SESSION, ZepERROR_NO_PROP, ZepERROR_CONNECT_FAILED.
 */
int ZepSessionConnect(ZepSession session, const char *serverProperty);

/*
 * Reads the rules file named by the property `rulesProperty` (usually
 * "RulesFile"). A session processes alerts only after its rules are read.
 * ZepOK, ZepERROR_BAD_SESSION, ZepERROR_NO_PROP, ZepERROR_OPENING_RULES.
 */
int ZepSessionReadRulesFile(ZepSession session, const char *rulesProperty);

/* Closes the session's connection: ZepOK, ZepERROR_BAD_SESSION. */
int ZepSessionDisconnect(ZepSession session);
/* Frees the session; the handle is dead afterwards. ZepOK, ZepERROR_BAD_SESSION. */
int ZepSessionDestroy(ZepSession session);

/* ---- Alerts ---- */

/* Sets a field of the session's current alert to a number (for example
 * "FirstOccurrence", seconds since 1970). ZepOK, ZepERROR_BAD_SESSION,
 * ZepERROR_NULL_POINTER. */
int ZepAlertSetFieldValue(ZepSession session, const char *field, long value);

/* Appends an element {name, value} (both copied) to the current alert; an
 * element of the same name is added again, not replaced.
 * ZepOK, ZepERROR_BAD_SESSION, ZepERROR_NULL_POINTER. */
int ZepElementCreateAndSet(ZepSession session, const char *name, const char *value);

/*
 * Applies the session's rules to the current alert. When they reject it the
 * alert is discarded (fields and elements cleared), so the next alert starts
 * empty. ZepOK, ZepERROR_BAD_SESSION, ZepERROR_NO_RULES, ZepERROR_IN_RULES.
 */
int ZepSessionProcess(ZepSession session);

/*
 * Hands the current alert to the event server (with Buffering 1 it waits in
 * the session until ZepSessionFlush). Afterwards, whatever the result, the
 * session's alert is empty again (fields and elements cleared): a caller that
 * must retry builds the alert again.
 * ZepOK; ZepERROR_NOT_CONNECTED (no connection: nothing was taken);
 * ZepERROR_REFUSED (the server refused it); ZepERROR_BAD_SESSION.
 */
int ZepSessionSendAlert(ZepSession session);

/*
 * Sends a watch (a status message) of `severity` with the text formatted from
 * `format` and the arguments, as printf does. Results as ZepSessionSendAlert.
 */
int ZepProbeWatch(ZepSession session, int severity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Delivers the alerts waiting in the session. ZepOK, ZepERROR_NOT_CONNECTED
 * (they keep waiting), ZepERROR_BAD_SESSION. */
int ZepSessionFlush(ZepSession session);

/*
 * ---- Stand-in only ----
 *
 * Trace: when the environment variable LUMO_PROBE_TRACE names a file, every
 * call above except ZepStrError, ZepGetCORVAHOME and ZepGetArch appends one
 * line to it (created 0600, never through a symbolic link):
 *   call TAB result TAB argument TAB argument ... LF
 * Texts are escaped: backslash, TAB, LF and CR as \\ \t \n \r, other control
 * bytes as \xHH. The arguments per call:
 *   ZepInitialise          name, banner
 *   ZepMonitorInitialise   -
 *   ZepPropSetValue        name, value ("<N characters>" for Password)
 *   ZepPropGetValue        name, value as text (the same for Password)
 *   ZepArgumentProcess     argc, properties file
 *   ZepMsgSetLevel         level
 *   ZepMsgSetStream        "stream" or "null"
 *   ZepSessionCreate       session number
 *   ZepSessionConnect      session, property, server, user,
 *                          "password=<N characters>"
 *   ZepSessionReadRulesFile session, property, rules file
 *   ZepAlertSetFieldValue  session, field, value
 *   ZepElementCreateAndSet session, name, value
 *   ZepSessionProcess      session, number of elements
 *   ZepSessionSendAlert    session, "elements=N", then field=value per field
 *   ZepProbeWatch          session, severity, formatted text
 *   ZepSessionFlush        session, "delivered=N"
 *   ZepSessionDisconnect, ZepSessionDestroy   session
 * Sessions are numbered from 1 in creation order in the process.
 *
 * Failures on demand, for tests:
 *   LUMO_PROBE_FAIL_CONNECT=N  the first N ZepSessionConnect calls of the
 *                              process fail (ZepERROR_CONNECT_FAILED)
 *   LUMO_PROBE_FAIL_SEND=N     the first N sends (ZepSessionSendAlert and
 *                              ZepProbeWatch) are refused (ZepERROR_REFUSED)
 * (both read by ZepInitialise), and LUMO_PROBE_CONTROL naming a control file
 * that every call which can fail reads again; it holds words separated by
 * blanks or line ends, and removing a word (or the file) ends that failure:
 *   fail-connect   ZepSessionConnect fails
 *   refuse-send    sends are refused; the connection stays
 *   fail-process   ZepSessionProcess rejects the alert
 *   down           the server is unreachable: connects fail, and sends and
 *                  flushes fail with ZepERROR_NOT_CONNECTED and drop the
 *                  session's connection (it must connect again)
 */

#ifdef __cplusplus
}
#endif
#endif
