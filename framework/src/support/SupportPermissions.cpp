// Run-as user and group: the ids for created files, the switch of the whole
// process, and handing a file to those ids.
#include "LumoSupport.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "SupportAccounts.h"

extern "C" {
// Serves two separate jobs. InitFileUserGroupIDs resolves names to ids and stores them in these
// globals without changing the process; ChangeFileOwnership and ChangeFileOwnershipFd later give
// files to the stored ids, so it has to run first. SetEffectiveUserGroupIDs does its own look-ups,
// leaves the globals alone and switches the process itself, groups before user, then verifies the
// outcome. Nothing here locks the globals.
uid_t permissions_user_id = 0;
gid_t permissions_group_id = 0;
// Holds the last InitIds result: 0 when the stored ids are to be applied, 2 when no user was named
// and files stay as they are, -1 before the first call or after a failed one.
int file_permissions_initialised_ok = -1;
}

namespace {

using lumo::accounts::FindGroup;
using lumo::accounts::FindGroupById;
using lumo::accounts::FindUser;

// Looks a group up by name with the shared log lines; nullopt when unknown.
std::optional<lumo::accounts::Group> LookUpGroup(const char *group)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: looking up group id of %s", group);
    auto found = FindGroup(group);
    if (!found) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: failed to get group id of %s", group);
        return std::nullopt;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: group %s has id %d", group, int(found->gid));
    return found;
}

std::optional<lumo::accounts::User> LookUpUser(const char *user)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: looking up user id of %s", user);
    auto found = FindUser(user);
    if (!found) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: failed to get user id of %s", user);
        return std::nullopt;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: user %s has id %d", user, int(found->uid));
    return found;
}

int InitIds(const char *user, const char *group)
{
    // Starting values for whatever is not named: the ids the process has now.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int result = 0;

    if (user != nullptr) {
        auto found = LookUpUser(user);
        if (!found)
            return -1;
        uid = found->uid;
        // The default group must exist in the group database even when an explicit group replaces
        // it further down.
        auto primary = FindGroupById(found->gid);
        if (!primary) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: unable to get default group for %s", user);
            return -1;
        }
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: default group for user is %s", primary->name.c_str());
        gid = primary->gid;
    } else {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: user name is NULL");
        result = 2;
    }

    if (group != nullptr) {
        auto found = LookUpGroup(group);
        if (!found)
            return -1;
        // An explicit group wins over the user's default: default 100 with a group of id 200
        // stores 200.
        gid = found->gid;
    } else {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: group name is NULL");
    }

    // Stored after the last look-up that can fail, so a failure leaves the old pair intact while
    // the -1 result keeps it from being used.
    permissions_user_id = uid;
    permissions_group_id = gid;
    return result;
}

// After the switch every id must be the target and root must be gone for good.
bool SwitchHolds(bool have_user, uid_t uid, bool have_group, gid_t gid)
{
    // Real, effective and saved ids are read together, since a leftover saved id would be enough
    // to switch back.
    uid_t ru = 0, eu = 0, su = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0)
        return false;
    if (have_group && (rg != gid || eg != gid || sg != gid))
        return false;
    // Without a user to switch to, the user ids are left unjudged.
    if (!have_user)
        return true;
    if (ru != uid || eu != uid || su != uid)
        return false;
    // Actually tries to become root instead of inferring it from the ids; both calls must fail. A
    // target of uid 0 is exempt, as they would rightly succeed there.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Permissions: root privileges could be regained after the switch");
        return false;
    }
    return true;
}

int ChangeOwner(int fd)
{
    if (fchown(fd, permissions_user_id, permissions_group_id) != 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: chown failed");
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: chown ok");
    return 0;
}

// 1 when the ids are known and a change is to be made, else the result to give.
int OwnershipPrecondition()
{
    // Reported as success, so callers need not treat a run without a configured user as an error.
    if (file_permissions_initialised_ok == 2) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: no change needed");
        return 0;
    }
    if (file_permissions_initialised_ok != 0) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: user id and group id have not been initialised");
        return -1;
    }
    return 1;
}

} // namespace

// Returns 0, 2 or -1 as InitIds does. A repeated call replaces the earlier status, so a later
// failure turns off ownership changes that worked before.
extern "C" int InitFileUserGroupIDs(const char *user, const char *group)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: InitFileUserGroupIDs.");
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: attempting to get user and group Ids....");
    const int result = InitIds(user, group);
    file_permissions_initialised_ok = result;
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: InitFileUserGroupIDs returning %d.", result);
    return result;
}

// Both names are resolved before any id changes, so an unknown one returns -1 with the process as
// it was. From the group step on nothing is rolled back. With both names null no id is changed.
extern "C" int SetEffectiveUserGroupIDs(const char *user, const char *group)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: SetEffectiveUserGroupIDs.");
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: attempting to set user and group Ids....");

    std::optional<lumo::accounts::User> target;
    if (user != nullptr) {
        target = LookUpUser(user);
        if (!target)
            return -1;
    } else {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: user name is NULL");
    }

    bool have_group = false;
    gid_t gid = 0;
    if (group != nullptr) {
        auto found = LookUpGroup(group);
        if (!found)
            return -1;
        have_group = true;
        gid = found->gid;
    } else {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: group name is NULL");
        // A user without a group brings the default group along; otherwise the process would keep
        // its old group under the new user.
        if (target) {
            have_group = true;
            gid = target->gid;
        }
    }

    if (have_group) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: setting group id to %d", int(gid));
        // Supplementary groups first (they need privilege): the user's own
        // groups, or only the group when no user is switched. A process that
        // is not root keeps its groups and can only "switch" to ids it has.
        int rc = 0;
        // initgroups loads the user's memberships plus gid; setgroups(1, &gid) cuts the list to
        // that one group.
        if (geteuid() == 0)
            rc = target ? initgroups(target->name.c_str(), gid) : setgroups(1, &gid);
        // All three group ids are set, the saved one included, as SwitchHolds expects. This
        // precedes the user switch because giving up root also gives up the right to change
        // groups.
        if (rc != 0 || setresgid(gid, gid, gid) != 0) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: unable to set group id");
            return -1;
        }
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: group id set to %d", int(gid));
    }

    if (target) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: setting user id to %d", int(target->uid));
        // Naming all three ids replaces the saved user id as well, which would otherwise be a way
        // back to root.
        if (setresuid(target->uid, target->uid, target->uid) != 0) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: unable to set user id");
            return -1;
        }
        LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: user id set to %d", int(target->uid));
    }

    // The 0 passed without a target is a filler that SwitchHolds does not look at.
    if (!SwitchHolds(target.has_value(), target ? target->uid : 0, have_group, gid)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: unable to set user id");
        return -1;
    }
    return 0;
}

extern "C" int ChangeFileOwnership(const char *path)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: ChangeFileOwnership");
    if (path == nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: path name is NULL");
        return -1;
    }
    const int pre = OwnershipPrecondition();
    if (pre != 1)
        return pre;

    // Never by path: open without following a link, then change the
    // descriptor. O_NONBLOCK keeps a FIFO from blocking the open.
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A missing file leaves nothing to hand over and counts as success. Other open errors give
        // -1, among them a symbolic link refused by O_NOFOLLOW.
        if (errno == ENOENT) {
            LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: no change needed (file does not exist)");
            return 0;
        }
        LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: chown failed");
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: changing ownership of %s to uid %d gid %d", path,
                  int(permissions_user_id), int(permissions_group_id));
    // The descriptor stays tied to the opened file, so renaming or replacing the path meanwhile
    // cannot redirect the change.
    const int result = ChangeOwner(fd);
    close(fd);
    return result;
}

// For a file the caller already has open. The descriptor stays the caller's and is not closed
// here.
extern "C" int ChangeFileOwnershipFd(int fd)
{
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: ChangeFileOwnership");
    if (fd < 0) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Permissions: chown failed");
        return -1;
    }
    const int pre = OwnershipPrecondition();
    if (pre != 1)
        return pre;
    LumoZepMsgLog(LumoZepMSG_INFO, "Permissions: changing ownership of descriptor %d to uid %d gid %d", fd,
                  int(permissions_user_id), int(permissions_group_id));
    return ChangeOwner(fd);
}
