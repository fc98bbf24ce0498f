// Reentrant passwd and group look-ups with a buffer that grows as needed.
#include "SupportAccounts.h"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace lumo::accounts {
namespace {

// Looks up users and groups by name or id through the reentrant C library calls and returns copies
// that outlive the call. The three finders hand WithBuffer a lambda that makes one attempt and
// fills `found` on a match; WithBuffer repeats it with more room as long as the buffer is too
// small. An unknown entry and a failed look-up both come back as nullopt.
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kLargestBuffer = 1u << 20;

// Calls lookup(buffer) with a growing buffer while it reports ERANGE.
template <typename Lookup>
bool WithBuffer(Lookup lookup)
{
    std::vector<char> buffer(kFirstBuffer);
    for (;;) {
        const int rc = lookup(buffer);
        if (rc != ERANGE)
            return rc == 0;
        // Tested after the attempt, so the sizes run 4096, 8192 and so on up to and including
        // 1048576 before it gives up.
        if (buffer.size() >= kLargestBuffer)
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::optional<User> FindUser(const char *name)
{
    if (name == nullptr)
        return std::nullopt;
    std::optional<User> found;
    WithBuffer([&](std::vector<char> &buffer) {
        struct passwd entry {};
        struct passwd *result = nullptr;
        const int rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result);
        // No match is rc 0 with a null result. The name points into the buffer, so it is copied
        // before that goes away.
        if (rc == 0 && result != nullptr)
            found = User{result->pw_name, result->pw_uid, result->pw_gid};
        return rc;
    });
    return found;
}

std::optional<Group> FindGroup(const char *name)
{
    if (name == nullptr)
        return std::nullopt;
    std::optional<Group> found;
    WithBuffer([&](std::vector<char> &buffer) {
        struct group entry {};
        struct group *result = nullptr;
        const int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result);
        if (rc == 0 && result != nullptr)
            found = Group{result->gr_name, result->gr_gid};
        return rc;
    });
    return found;
}

std::optional<Group> FindGroupById(gid_t gid)
{
    std::optional<Group> found;
    WithBuffer([&](std::vector<char> &buffer) {
        struct group entry {};
        struct group *result = nullptr;
        const int rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == 0 && result != nullptr)
            found = Group{result->gr_name, result->gr_gid};
        return rc;
    });
    return found;
}

} // namespace lumo::accounts
