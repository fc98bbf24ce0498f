// User and group database look-ups (reentrant) for the permission routines.
#ifndef LUMO_FRAMEWORK_SUPPORT_ACCOUNTS_H
#define LUMO_FRAMEWORK_SUPPORT_ACCOUNTS_H

#include <optional>
#include <string>

#include <sys/types.h>

namespace lumo::accounts {

struct User {
    std::string name;
    uid_t uid;
    gid_t gid; // default group
};

struct Group {
    std::string name;
    gid_t gid;
};

std::optional<User> FindUser(const char *name);
std::optional<Group> FindGroup(const char *name);
std::optional<Group> FindGroupById(gid_t gid);

} // namespace lumo::accounts

#endif
