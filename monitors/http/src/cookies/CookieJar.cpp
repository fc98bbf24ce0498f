// The process-wide cookie jar: one tree of cookies per cookie key, stored
// into from Set-Cookie lines and read for the Cookie header of a request.
#include "HttpCookies.h"
#include "HttpExtensions.h"
#include "UrlInternal.h"

#include "HashTable.h"
#include "LumoDmr.h"
#include "LumoZepMsg.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using lumo::http::CopyToHeap;
using lumo::http::StartsWithNoCase;

namespace {

// What one cookie key keeps, as a browser does (RFC 6265 6.1 asks for at
// least these): a server that sends more cookies, on every redirect and
// every poll, replaces the oldest instead of growing the jar.
constexpr size_t kCookiesPerDomain = 50;
constexpr size_t kCookiesPerKey = 3000;
constexpr size_t kCookieBytes = 4096; // name, value, domain and path together

// The order in which a key's cookies were stored, so that the oldest go
// first: by store number, overall and per domain.
struct StoreOrder {
    uint64_t next = 0;
    std::map<uint64_t, Cookie *> all;
    std::unordered_map<const Cookie *, uint64_t> numberOf;
    std::unordered_map<std::string, std::map<uint64_t, Cookie *>> byDomain;

    void Add(Cookie *cookie)
    {
        const uint64_t number = next++;
        all.emplace(number, cookie);
        numberOf.emplace(cookie, number);
        byDomain[cookie->domain].emplace(number, cookie);
    }
    void Remove(const Cookie *cookie)
    {
        const auto found = numberOf.find(cookie);
        if (found == numberOf.end())
            return;
        all.erase(found->second);
        const auto domain = byDomain.find(cookie->domain);
        if (domain != byDomain.end()) {
            domain->second.erase(found->second);
            if (domain->second.empty())
                byDomain.erase(domain);
        }
        numberOf.erase(found);
    }
    // The oldest cookie of a full domain or of a full key, or null.
    Cookie *OverLimit(const char *domain) const
    {
        const auto own = byDomain.find(domain);
        if (own != byDomain.end() && own->second.size() > kCookiesPerDomain)
            return own->second.begin()->second;
        return all.size() > kCookiesPerKey ? all.begin()->second : nullptr;
    }
};

// One jar entry: a cookie key and its cookies (a HashAlloc item).
struct JarEntry {
    char *key;
    Tree *cookies;
    StoreOrder *order;
};

HashTable gCookieJar = nullptr;
std::atomic<CookieClock> gClock{nullptr};

// Longest text after "Cookie:" in a header.
constexpr size_t kHeaderTextMax = 9988;
constexpr std::string_view kHeaderStart = "Cookie:";

int64_t Now()
{
    const CookieClock clock = gClock.load();
    return clock != nullptr ? clock() : static_cast<int64_t>(time(nullptr));
}

bool Expired(const Cookie &cookie, int64_t now)
{
    return cookie.expiryState == COOKIE_EXPIRY_READABLE && cookie.expiry < now;
}

unsigned int cookieJarHash(const void *item, void *)
{
    return HashString2(static_cast<const JarEntry *>(item)->key, nullptr);
}

int cookieJarCompare(const void *key, const void *item, void *)
{
    return strcmp(static_cast<const JarEntry *>(key)->key, static_cast<const JarEntry *>(item)->key);
}

void FreeCookieRecord(void *record, void *)
{
    freeCookie(static_cast<Cookie *>(record));
}

void FreeEntry(void *item, void *)
{
    JarEntry *entry = static_cast<JarEntry *>(item);
    TreeDestroy(entry->cookies, FreeCookieRecord, nullptr);
    delete entry->order;
    free(entry->key);
    HashFree(entry);
}

// Takes a cookie of the entry out of its tree and store order and frees it.
void DropCookie(JarEntry *entry, Cookie *cookie)
{
    TreeDelete(entry->cookies, cookie);
    entry->order->Remove(cookie);
    freeCookie(cookie);
}

size_t CookieBytes(const Cookie &cookie)
{
    return strlen(cookie.name) + strlen(cookie.value) + strlen(cookie.domain) + strlen(cookie.path);
}

// Holds cookie_lock for one store or one header build.
class JarLock {
public:
    JarLock() : held_(cookie_lock != nullptr && LumoMutexLock(cookie_lock) == 0) {}
    ~JarLock()
    {
        if (held_)
            LumoMutexUnlock(cookie_lock);
    }
    JarLock(const JarLock &) = delete;
    JarLock &operator=(const JarLock &) = delete;
    bool Held() const { return held_ && gCookieJar != nullptr; }

private:
    bool held_;
};

// The key's entry, or null. Called under cookie_lock.
JarEntry *_get_cookies_for_profile(const char *key)
{
    JarEntry probe{const_cast<char *>(key), nullptr, nullptr};
    JarEntry *entry = static_cast<JarEntry *>(HashFind(gCookieJar, &probe));
    if (entry == nullptr)
        LumoZepMsgLog(LumoZepMSG_DEBUG, "_get_cookies_for_profile(): HashFind returned NULL for profile:[%s]", key);
    return entry;
}

JarEntry *CreateEntry(const char *key)
{
    JarEntry *entry = static_cast<JarEntry *>(HashAlloc(sizeof(JarEntry)));
    if (entry == nullptr)
        return nullptr;
    entry->key = strdup(key);
    entry->cookies = TreeCreate(cookieCompare);
    entry->order = new (std::nothrow) StoreOrder;
    if (entry->key == nullptr || entry->cookies == nullptr || entry->order == nullptr) {
        delete entry->order;
        free(entry->key);
        TreeDestroy(entry->cookies, nullptr, nullptr);
        HashFree(entry);
        return nullptr;
    }
    HashInsert(gCookieJar, entry);
    return entry;
}

// The request's path as cookies see it: without a query part, beginning
// with "/".
std::string RequestPath(const char *path)
{
    std::string_view text = path != nullptr ? std::string_view(path) : std::string_view();
    text = text.substr(0, text.find_first_of("?# \t"));
    if (text.empty() || text.front() != '/')
        return "/" + std::string(text);
    return std::string(text);
}

// What one header build looks for and what it finds.
struct HeaderWalk {
    const char *host;
    const char *path;
    int secure;
    int64_t now;
    std::vector<Cookie *> *matches;
    std::vector<Cookie *> *expired;
};

// Room for both vectors was reserved for every cookie of the tree, so
// nothing here allocates.
void checkNode(void *record, void *argument)
{
    Cookie *cookie = static_cast<Cookie *>(record);
    HeaderWalk *walk = static_cast<HeaderWalk *>(argument);
    if (Expired(*cookie, walk->now)) {
        walk->expired->push_back(cookie);
        return;
    }
    if (cookieDomainMatch(walk->host, cookie->domain) && cookiePathMatch(walk->path, cookie->path) &&
        (!cookie->secure || walk->secure))
        walk->matches->push_back(cookie);
}

} // namespace

extern "C" {

int initCookieJar(void)
{
    if (cookie_lock == nullptr && LumoMutexCreate(&cookie_lock) != 0) {
        cookie_lock = nullptr;
        return -1;
    }
    if (LumoMutexLock(cookie_lock) != 0)
        return -1;
    if (gCookieJar == nullptr)
        gCookieJar = HashCreate(5000, cookieJarHash, nullptr, cookieJarCompare, nullptr);
    const int result = gCookieJar != nullptr ? 0 : -1;
    LumoMutexUnlock(cookie_lock);
    return result;
}

void freeCookieJar(void)
{
    JarLock lock;
    if (!lock.Held())
        return;
    HashDestroy(gCookieJar, FreeEntry, nullptr);
    gCookieJar = nullptr;
}

void cookieJarSetClock(CookieClock clock)
{
    gClock.store(clock);
}

int storeCookie(const char *key, Cookie *cookie)
{
    if (cookie == nullptr)
        return -1;
    const bool expired = Expired(*cookie, Now());
    if (!expired && CookieBytes(*cookie) > kCookieBytes) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Ignoring cookie %s: %zu bytes, more than %zu", cookie->name,
                      CookieBytes(*cookie), kCookieBytes);
        freeCookie(cookie);
        return 0;
    }
    JarLock lock;
    if (key == nullptr || !lock.Held()) {
        freeCookie(cookie);
        return -1;
    }
    JarEntry *entry = _get_cookies_for_profile(key);
    if (entry == nullptr) {
        if (expired) {
            freeCookie(cookie);
            return 0;
        }
        entry = CreateEntry(key);
        if (entry == nullptr) {
            freeCookie(cookie);
            return -1;
        }
    }
    // A later cookie with the same domain, path and name replaces the
    // earlier one; an expired one only removes it.
    if (Cookie *old = static_cast<Cookie *>(TreeDelete(entry->cookies, cookie))) {
        entry->order->Remove(old);
        freeCookie(old);
    } else {
        LumoZepMsgLog(LumoZepMSG_INFO, "Deleting non-existent cookie: %s", cookie->name);
    }
    if (expired || TreeInsert(entry->cookies, cookie) != nullptr) {
        freeCookie(cookie);
        return 0;
    }
    try {
        entry->order->Add(cookie);
    } catch (const std::bad_alloc &) {
        entry->order->Remove(cookie);
        TreeDelete(entry->cookies, cookie);
        freeCookie(cookie);
        return -1;
    }
    // The newest cookie is never the oldest of its domain or key.
    while (Cookie *oldest = entry->order->OverLimit(cookie->domain)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Dropping the oldest cookie %s of %s: the jar is full", oldest->name,
                      oldest->domain);
        DropCookie(entry, oldest);
    }
    return 2;
}

int addCookie(const char *key, const char *line, const char *host, const char *path)
{
    (void)path; // cookies without a Path attribute belong to "/"
    if (key == nullptr || line == nullptr || host == nullptr)
        return -1;
    const std::string_view text(line);
    if (StartsWithNoCase(text, "Set-Cookie:")) {
        Cookie *cookie = parseSetCookie(line, host, Now());
        return cookie != nullptr ? storeCookie(key, cookie) : -1;
    }
    if (!StartsWithNoCase(text, "Cookie:")) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "addCookie(): this cookie is not well formed - discarding [%zu bytes]",
                      text.size());
        return -1;
    }
    // A test's own "Cookie: a=1; b=2": each pair is a cookie of the host.
    int result = -1;
    std::string_view rest = text.substr(kHeaderStart.size());
    try {
        for (;;) {
            const size_t semicolon = rest.find(';');
            const std::string_view part = rest.substr(0, semicolon);
            if (part.find('=') != std::string_view::npos) {
                const std::string single = "Set-Cookie: " + std::string(part);
                if (Cookie *cookie = parseSetCookie(single.c_str(), host, Now()))
                    result = storeCookie(key, cookie);
            }
            if (semicolon == std::string_view::npos)
                break;
            rest.remove_prefix(semicolon + 1);
        }
    } catch (const std::bad_alloc &) {
    }
    return result;
}

int getCookieHeader(const char *key, const char *host, const char *path, int secure, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return 1;
    out[0] = '\0';
    if (key == nullptr || host == nullptr || size <= kHeaderStart.size() + 1)
        return 1;
    const size_t limit = std::min(kHeaderTextMax, size - 1 - kHeaderStart.size());
    try {
        const std::string requestPath = RequestPath(path);
        std::vector<Cookie *> matches;
        std::vector<Cookie *> expired;
        std::string text; // what follows "Cookie:"
        {
            JarLock lock;
            if (!lock.Held())
                return 1;
            JarEntry *entry = _get_cookies_for_profile(key);
            if (entry == nullptr)
                return 1;
            matches.reserve(TreeCount(entry->cookies));
            expired.reserve(TreeCount(entry->cookies));
            HeaderWalk walk{host, requestPath.c_str(), secure != 0, Now(), &matches, &expired};
            TreeWalk(entry->cookies, TREE_INORDER, checkNode, &walk);
            for (Cookie *cookie : expired) {
                LumoZepMsgLog(LumoZepMSG_DEBUG, "Removing expired cookie %s", cookie->name);
                DropCookie(entry, cookie);
            }
            // Deeper paths first; within one length the later tree order
            // first, as the header has always listed them.
            std::reverse(matches.begin(), matches.end());
            std::stable_sort(matches.begin(), matches.end(), [](const Cookie *a, const Cookie *b) {
                return strlen(a->path) > strlen(b->path);
            });
            for (const Cookie *cookie : matches) {
                const size_t valueLength = strlen(cookie->value);
                const size_t piece = (text.empty() ? 1 : 2) + strlen(cookie->name) + 1 + valueLength;
                if (text.size() + piece > limit) {
                    LumoZepMsgLog(LumoZepMSG_DEBUG, "checkNode - no room for cookie %s", cookie->name);
                    continue;
                }
                text.append(text.empty() ? " " : "; ").append(cookie->name).append("=").append(cookie->value);
                LumoZepMsgLog(LumoZepMSG_DEBUG, "checkNode - writing cookie %s (%zu bytes)", cookie->name,
                              valueLength);
            }
        }
        if (text.empty())
            return 1;
        memcpy(out, kHeaderStart.data(), kHeaderStart.size());
        memcpy(out + kHeaderStart.size(), text.data(), text.size());
        out[kHeaderStart.size() + text.size()] = '\0';
        return 0;
    } catch (const std::bad_alloc &) {
        out[0] = '\0';
        return 1;
    }
}

unsigned int cookieJarCount(const char *key)
{
    JarLock lock;
    if (key == nullptr || !lock.Held())
        return 0;
    JarEntry *entry = _get_cookies_for_profile(key);
    return entry != nullptr ? TreeCount(entry->cookies) : 0;
}

} // extern "C"
