/*
 * One datalog module per datalogs folder. Two writers of the same files
 * (two datalog modules in one bridge, or two bridges with one install
 * directory) would each put lines where the other's closing tag was. The
 * module holds an exclusive lock on the folder while it runs; one that
 * cannot have it refuses to start, so the bridge stops with the reason.
 */
#include "DatalogInternal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "ModuleFileIo.h"

namespace lumo::datalog {

using lumo::modules::SystemErrorText;
using lumo::modules::UniqueFd;

UniqueFd LockDatalogFolder(const std::string &home, std::string &error)
{
    const std::string vdx = home + "/vdx", datalogs = vdx + "/datalogs";
    for (const std::string *folder : {&vdx, &datalogs}) {
        if (mkdir(folder->c_str(), 0750) != 0 && errno != EEXIST) {
            error = "DATALOG MODULE - Unable to create datalogs directory '" + *folder + "' " +
                    SystemErrorText(errno);
            return UniqueFd();
        }
    }
    UniqueFd fd(open(datalogs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        error = "DATALOG MODULE - Unable to open datalogs directory '" + datalogs + "' " + SystemErrorText(errno);
        return fd;
    }
    int locked;
    do
        locked = flock(fd.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        error = errno == EWOULDBLOCK
                    ? "DATALOG MODULE - datalogs directory '" + datalogs +
                          "' is already written by another datalog module (in this bridge or another): only one "
                          "may write it"
                    : "DATALOG MODULE - Unable to lock datalogs directory '" + datalogs + "' " +
                          SystemErrorText(errno);
        fd.close();
    }
    return fd;
}

} // namespace lumo::datalog
