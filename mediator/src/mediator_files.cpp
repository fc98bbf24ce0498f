// Safe creation of appended output files (statistics, IPDR record files).
#include "mediator_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Opens a file for appending, creating it with mode 0640 less the umask, and refuses a symbolic
// link as the last path component. On null, errno holds the cause.
extern "C" FILE *mediator_open_append(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "a");
    if (stream == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}
