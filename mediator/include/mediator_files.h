/* Opening the support library's output files safely. */
#ifndef CONDUIT_MEDIATOR_FILES_H
#define CONDUIT_MEDIATOR_FILES_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens `path` for appending, creating it with mode 0640; a symbolic link
 * is refused. Null (errno set) when it cannot be opened. Close with fclose.
 */
FILE *mediator_open_append(const char *path);

#ifdef __cplusplus
}
#endif
#endif
