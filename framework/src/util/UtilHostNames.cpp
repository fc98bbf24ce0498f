// The host name, DNS domain and NIS domain of this machine.
#include "LumoUtil.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "FrameworkLinks.h"
#include "LumoZepMsg.h"

namespace {

constexpr size_t kNisDomainSize = 512;
const char kResolverFile[] = "/etc/resolv.conf";
constexpr time_t kResolverSettleSeconds = 2;

enum class Found { Yes, No, OutOfMemory };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first word after `keyword` and a blank, when `line` is such a line.
const char *WordAfterKeyword(const char *line, const char *keyword, size_t *length)
{
    const size_t k = strlen(keyword);
    if (strncmp(line, keyword, k) != 0 || !IsBlank(line[k]))
        return nullptr;
    const char *word = line + k;
    while (IsBlank(*word))
        ++word;
    *length = strcspn(word, " \t\r\n");
    return *length > 0 ? word : nullptr;
}

Found ReadResolverDomain(const char *path, char **out)
{
    *out = nullptr;
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return Found::No;
    char *line = nullptr;
    size_t capacity = 0;
    char *search = nullptr;
    Found result = Found::No;
    while (getline(&line, &capacity, file) >= 0) {
        size_t length = 0;
        if (const char *word = WordAfterKeyword(line, "domain", &length)) {
            free(search);
            search = nullptr;
            *out = strndup(word, length);
            result = *out != nullptr ? Found::Yes : Found::OutOfMemory;
            break;
        }
        if (search == nullptr) {
            if (const char *word = WordAfterKeyword(line, "search", &length)) {
                search = strndup(word, length);
                if (search == nullptr) {
                    result = Found::OutOfMemory;
                    break;
                }
            }
        }
    }
    free(line);
    fclose(file);
    if (result == Found::No && search != nullptr) {
        *out = search;
        result = Found::Yes;
    } else {
        free(search);
    }
    return result;
}

// What identifies one version of the resolver file. The change time moves
// with every write, rename onto it and change of its permissions.
struct ResolverStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    bool operator==(const ResolverStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// The last file read and its answer: every result of every poll names the
// domain, and the file seldom changes, so it is read again only when its
// stamp differs.
struct ResolverCache {
    std::mutex lock;
    bool valid = false;
    std::string path;
    ResolverStamp stamp;
    Found found = Found::No;
    std::string domain;
};

ResolverCache &resolverCache()
{
    static ResolverCache *const cache = new ResolverCache; // never freed: polls may still run at exit
    return *cache;
}

Found ResolverDomain(const char *path, char **out)
{
    *out = nullptr;
    struct stat info {};
    if (stat(path, &info) != 0)
        return Found::No;
    ResolverStamp stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;

    ResolverCache &cache = resolverCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    // File times move in clock ticks: a file changed within the last
    // seconds may change again without its stamp showing it, so it is read
    // afresh until its stamp is older than that.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t newest = stamp.modified.tv_sec > stamp.changed.tv_sec ? stamp.modified.tv_sec : stamp.changed.tv_sec;
    if (now.tv_sec - newest < kResolverSettleSeconds)
        cache.valid = false;
    if (!(cache.valid && cache.path == path && cache.stamp == stamp)) {
        char *read = nullptr;
        const Found found = ReadResolverDomain(path, &read);
        if (found == Found::OutOfMemory)
            return found; // nothing cached: the next call tries again
        try {
            cache.path = path;
            cache.domain = read != nullptr ? read : "";
        } catch (...) {
            free(read);
            cache.valid = false;
            return Found::OutOfMemory;
        }
        free(read);
        cache.stamp = stamp;
        cache.found = found;
        cache.valid = true;
    }
    if (cache.found != Found::Yes)
        return cache.found;
    *out = strdup(cache.domain.c_str());
    return *out != nullptr ? Found::Yes : Found::OutOfMemory;
}

Found HostName(char **out)
{
    *out = nullptr;
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) != 0)
        return Found::No;
    name[HOST_NAME_MAX] = '\0';
    name[strcspn(name, ".")] = '\0';
    *out = strdup(name);
    return *out != nullptr ? Found::Yes : Found::OutOfMemory;
}

Found NisDomain(char **out)
{
    *out = nullptr;
    char name[kNisDomainSize];
    if (getdomainname(name, sizeof name) != 0)
        return Found::No;
    name[kNisDomainSize - 1] = '\0';
    if (name[0] == '\0' || strcmp(name, "(none)") == 0)
        return Found::No;
    *out = strdup(name);
    return *out != nullptr ? Found::Yes : Found::OutOfMemory;
}

} // namespace

extern "C" char *resolvConfDomain(const char *path)
{
    if (path == nullptr)
        return nullptr;
    char *domain = nullptr;
    ResolverDomain(path, &domain);
    return domain;
}

extern "C" int getHostDomainNames(char **host, char **dns, char **nis)
{
    char *made[3] = {nullptr, nullptr, nullptr};
    bool out_of_memory = false;

    if (host != nullptr && HostName(&made[0]) == Found::OutOfMemory) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to get hostname - Out of memory");
        out_of_memory = true;
    }
    if (!out_of_memory && dns != nullptr && ResolverDomain(kResolverFile, &made[1]) == Found::OutOfMemory) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to get domain name - Out of memory");
        out_of_memory = true;
    }
    if (!out_of_memory && nis != nullptr && NisDomain(&made[2]) == Found::OutOfMemory) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to get domain name - Out of memory");
        out_of_memory = true;
    }

    if (out_of_memory) {
        lumo::links::PostOutOfMemory();
        for (char *text : made)
            free(text);
        made[0] = made[1] = made[2] = nullptr;
    }
    if (host != nullptr)
        *host = made[0];
    if (dns != nullptr)
        *dns = made[1];
    if (nis != nullptr)
        *nis = made[2];
    return out_of_memory ? -1 : 0;
}
