/*
 * LumoModule.h: the output-module interface.
 *
 * An output module is a shared library that the bridge loads at start
 * (dlopen with RTLD_NOW) and binds by name. It exports exactly these four
 * functions; each returns LUMO_MODULE_SUCCESS (1) or LUMO_MODULE_FAILURE (0):
 *
 *   initModule      once, before any event
 *   customiseEvent  once per queued item, with the item's data tree
 *   sendEvent       after each successful customiseEvent, for the same tree
 *   shutdownModule  once, when the bridge stops (never after a failed
 *                   initModule)
 *
 * Threads: the bridge calls all four entry points of one module from that
 * module's own dispatch thread, one call at a time, so a module needs no
 * locking against the bridge. A module that starts threads of its own locks
 * its own state.
 *
 * What the results mean to the bridge:
 *   initModule 0      the bridge stops (the module is never shut down)
 *   customiseEvent 0  the event is dropped for this module
 *   sendEvent 0       the same event is offered to this module again later
 *                     (customiseEvent, then sendEvent); return 0 only when a
 *                     later attempt can succeed, never for an event that can
 *                     never be written
 *
 * Error texts: every entry point receives errorStr, the address of a text
 * slot that holds null before each call. A module may store there a text
 * allocated with malloc (strdup, asprintf, ...); after the call the bridge
 * posts it as a status ("watch") event with severity 5 and service "bridge",
 * which every module then receives, and frees it with free. The text is
 * plain text, never a format. A module must not free or reuse a text it has
 * handed over.
 *
 * This header stands alone: a module can be built against it without the
 * tree headers. QUILLHANDLE is declared exactly as in Quill.h, so both may
 * be included in either order (C11 or C++; repeating an identical typedef is
 * allowed there).
 */
#ifndef LUMO_MODULE_H
#define LUMO_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LUMO_QUILL_H
/* A data tree node (opaque here; see Quill.h for the calls that read it). */
typedef struct _Quill *QUILLHANDLE;
#endif

#define LUMO_MODULE_SUCCESS 1
#define LUMO_MODULE_FAILURE 0

/* The names the bridge binds. */
#define LUMO_MODULE_INIT_NAME "initModule"
#define LUMO_MODULE_CUSTOMISE_NAME "customiseEvent"
#define LUMO_MODULE_SEND_NAME "sendEvent"
#define LUMO_MODULE_SHUTDOWN_NAME "shutdownModule"

/*
 * One per loaded module, made by the bridge and kept for the life of the
 * process; the same record is passed to every call of that module.
 *   propFile  the module's Module%dPropFile setting (a copy owned by the
 *             bridge); null when the setting has no value; it may be the
 *             text "NONE". Read only.
 *   data      null at start; the module's own state, which the module sets
 *             in initModule, uses in the later calls and releases in
 *             shutdownModule.
 */
typedef struct privateInfo {
    char *propFile;
    void *data;
} privateInfo;

/* Entry-point types, for the loader's dlsym results. */
typedef int (*LumoModuleInitFunc)(privateInfo *info, char **errorStr);
typedef int (*LumoModuleCustomiseFunc)(privateInfo *info, char **errorStr, QUILLHANDLE event);
typedef int (*LumoModuleSendFunc)(privateInfo *info, char **errorStr);
typedef int (*LumoModuleShutdownFunc)(privateInfo *info, char **errorStr);

/* Keeps the entry points exported when a module hides its other symbols. */
#if defined(__GNUC__)
#define LUMO_MODULE_EXPORT __attribute__((visibility("default")))
#else
#define LUMO_MODULE_EXPORT
#endif

/*
 * Prepares the module: reads its settings (info->propFile), opens what it
 * writes to, stores its state in info->data. 1 when ready, 0 when the module
 * cannot work (with a text in *errorStr saying why).
 */
LUMO_MODULE_EXPORT int initModule(privateInfo *info, char **errorStr);

/*
 * Takes one event: a result event (root "event" with a "data" child) or a
 * status event (root "watch" with "summary", "severity", "service"), rebuilt
 * from the queued bytes, so every property is a text. The tree belongs to
 * the bridge: the module may read it and keep the handle until the following
 * sendEvent returns, and must not change or free it. 1 to go on to
 * sendEvent, 0 to drop the event for this module.
 */
LUMO_MODULE_EXPORT int customiseEvent(privateInfo *info, char **errorStr, QUILLHANDLE event);

/*
 * Delivers the event given to the last customiseEvent. 1 when it was
 * delivered (or deliberately passed over), 0 when delivery failed and should
 * be tried again.
 */
LUMO_MODULE_EXPORT int sendEvent(privateInfo *info, char **errorStr);

/* Closes what the module opened and releases info->data. 1, or 0 on failure. */
LUMO_MODULE_EXPORT int shutdownModule(privateInfo *info, char **errorStr);

#ifdef __cplusplus
}
#endif
#endif
