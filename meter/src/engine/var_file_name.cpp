/*
 * Builds flat file names in the var directory and replaces a small file's content in one step. The
 * two functions share no state; a name built by the first can serve as the path for the second.
 * Replacement goes through a temporary file beside the target, so two writers of one path would
 * share that file and must not overlap.
 */
#include "var_file_name.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "mediator_constants.h"

void var_file_name(char *buffer, size_t size, const char *prefix, const char *name)
{
    if (size == 0)
        return;
    int written = std::snprintf(buffer, size, "%s%s", get_wyt_var_dir(), prefix);
    if (written < 0 || static_cast<size_t>(written) >= size)
        return;
    size_t n = static_cast<size_t>(written);
    for (const char *p = name; *p != '\0' && n + 1 < size; ++p, ++n)
        buffer[n] = (*p == '/' || *p == '\\') ? '_' : *p;
    buffer[n] = '\0';
}

int replace_small_file(const char *path, const char *text, size_t length)
{
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return 1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == length && fsync(fd) == 0;
    // close stands first so that the descriptor is released even when writing or flushing failed.
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path) != 0) {
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
