/*
 * The support library's directories: home (LUMO_HOME, default
 * "/opt/tarnwell/lumo") and its "log/", "var/" and "support/" folders, each
 * text ending in "/". Plus the cached home and architecture names.
 */
#ifndef CONDUIT_MEDIATOR_CONSTANTS_H
#define CONDUIT_MEDIATOR_CONSTANTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIATOR_DEFAULT_HOME "/opt/tarnwell/lumo"
#define MEDIATOR_DIR_SIZE 512

/*
 * Sets the four directory texts from LUMO_HOME. Returns 0; 1 when LUMO_HOME
 * was refused (longer than 511 characters with its sub-folder, or holding a
 * ".." path part) and the default home is used instead (logged as an error).
 */
int initialise_mediator_constants(void);
const char *get_wyt_home_dir(void);
const char *get_wyt_log_dir(void);
const char *get_wyt_var_dir(void);
const char *get_wyt_support_dir(void);

/* LUMO_HOME or the default (looked up once, thread-safe; same rules as above). */
const char *NGetQEL_HOME(void);
/* ARCH or "solaris2" (looked up once, at most 511 characters). */
const char *NGetARCH(void);

/*
 * Writes `dir` followed by `name` (a relative name from configuration) into
 * buffer. 1 (buffer empty) when the path does not fit, or `name` is absolute
 * or has a ".." part; 0 otherwise.
 */
int mediator_build_path(char *buffer, size_t size, const char *dir, const char *name);

/* 1 when `path` has a ".." part ("..", "../x", "x/..", "x/../y"), else 0. */
int mediator_path_has_dotdot(const char *path);

#ifdef __cplusplus
}
#endif
#endif
