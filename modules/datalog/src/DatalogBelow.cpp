/*
 * Folders below datalogs, reached without following a symbolic link.
 *
 * Opening "datalogs/profile/element/name" by its path would follow a link
 * put in place of any of its folders, and the module would then read,
 * write or remove files outside the datalogs tree. Each folder is instead
 * opened by its name in the one above, with O_NOFOLLOW, starting from the
 * datalogs folder (which the install may have made a link to another
 * disk), and made with mkdirat in the folder above when missing.
 */
#include "DatalogInternal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "ModuleFileIo.h"

namespace lumo::datalog {

namespace {

using lumo::modules::SystemErrorText;
using lumo::modules::UniqueFd;

// Folders made for datalogs hold event data: no access for others.
constexpr mode_t kFolderMode = 0750;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kLink[] = "a symbolic link, not followed";

// The reason a folder could not be opened, in words: a link is named as such.
std::string Why(int above, const std::string &name, int err)
{
    struct stat status = {};
    if ((err == ELOOP || err == ENOTDIR) && fstatat(above, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
        return kLink;
    return SystemErrorText(err);
}

bool Unreached(WriteOutcome &outcome, int err, const char *format, const std::string &path, const std::string &why)
{
    outcome.noRoom = lumo::modules::IsNoRoom(err);
    Failed(outcome, ErrorText(format, path, why));
    errno = err;
    return false;
}

} // namespace

bool OpenFolders(const DatalogTarget &target, bool make, std::vector<UniqueFd> &chain, WriteOutcome &outcome)
{
    chain.clear();
    UniqueFd root(open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid() && errno == ENOENT && make) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Attempting to create datalogs directory %s...", target.root.c_str());
        if (mkdir(target.root.c_str(), kFolderMode) == 0 || errno == EEXIST)
            root = UniqueFd(open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!root.valid())
        return Unreached(outcome, errno, "Unable to open datalog directory '%s' %s", target.root,
                         SystemErrorText(errno));
    chain.push_back(std::move(root));
    for (const DatalogFolder &folder : target.folders) {
        const int above = chain.back().get();
        UniqueFd fd(openat(above, folder.name.c_str(), kFolderFlags));
        if (!fd.valid() && errno == ENOENT && make) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, folder.debug, folder.path.c_str());
            if (mkdirat(above, folder.name.c_str(), kFolderMode) != 0 && errno != EEXIST)
                return Unreached(outcome, errno, "Unable to create datalog directory '%s' %s", folder.path,
                                 SystemErrorText(errno));
            fd = UniqueFd(openat(above, folder.name.c_str(), kFolderFlags));
        }
        if (!fd.valid()) {
            const int err = errno;
            const std::string why = Why(above, folder.name, err);
            // A link is ELOOP to the caller, whatever the open said.
            return Unreached(outcome, why == kLink ? ELOOP : err, "Unable to open datalog directory '%s' %s",
                             folder.path, why);
        }
        chain.push_back(std::move(fd));
    }
    return true;
}

void RemoveEmptyFolders(const DatalogTarget &target)
{
    std::vector<UniqueFd> chain;
    WriteOutcome quiet;
    quiet.quiet = true;
    if (!OpenFolders(target, false, chain, quiet))
        return;
    // chain[i] is the folder above target.folders[i].
    for (std::size_t i = target.folders.size(); i > 0; --i)
        if (unlinkat(chain[i - 1].get(), target.folders[i - 1].name.c_str(), AT_REMOVEDIR) != 0)
            break;
}

} // namespace lumo::datalog
