/*
 * Helpers the datalog tests share: an xmllint verdict on a file, and the
 * immutable attribute that makes a folder unwritable even for root.
 * Needs LUMO_XMLLINT defined by the build.
 */
#ifndef LUMO_DATALOG_TEST_FILES_H
#define LUMO_DATALOG_TEST_FILES_H

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace datalogtest {

// "" when the file is well-formed XML, else what xmllint said.
inline std::string XmlProblems(const std::string &path)
{
    FILE *pipe = popen((std::string(LUMO_XMLLINT) + " --noout '" + path + "' 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "cannot run xmllint";
    std::string said;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        said.append(buffer, n);
    return pclose(pipe) == 0 ? "" : (said.empty() ? "xmllint failed" : said);
}

// Sets or clears the immutable attribute of a folder: nothing can then be
// made, removed or renamed in it, not even by root. False when the file
// system (or the caller's rights) cannot do it.
inline bool SetImmutable(const std::string &folder, bool on)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

} // namespace datalogtest

#endif
