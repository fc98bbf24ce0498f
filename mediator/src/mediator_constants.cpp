// Directory texts of the support library, set once from LUMO_HOME.
#include "mediator_constants.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LumoZepMsg.h"

namespace {

// Holds the home directory and its log, var and support folders as static texts, which the get_wyt
// getters hand out by pointer. initialise_mediator_constants fills them and has to run first:
// until then the getters return empty texts. It writes without a lock, so it should finish before
// other threads read. NGetQEL_HOME and NGetARCH do not depend on it; they work out their own text
// once, on first use.
char g_home[MEDIATOR_DIR_SIZE];
char g_log[MEDIATOR_DIR_SIZE];
char g_var[MEDIATOR_DIR_SIZE];
char g_support[MEDIATOR_DIR_SIZE];

// The longest sub-folder text ("/support/") must still fit after the home.
constexpr size_t kLongestSuffix = sizeof("/support/") - 1;

// LUMO_HOME when it is set and sound, else the default; `refused` tells which.
const char *home_from_environment(bool &refused)
{
    refused = false;
    const char *env = std::getenv("LUMO_HOME");
    // An empty variable counts as unset, not as refused, so no error is reported.
    if (env == nullptr || *env == '\0')
        return MEDIATOR_DEFAULT_HOME;
    // "/support/" has 9 characters, so the longest accepted home has MEDIATOR_DIR_SIZE - 10; the
    // longest folder text plus its terminator then fills the buffer exactly.
    if (std::strlen(env) + kLongestSuffix >= MEDIATOR_DIR_SIZE || mediator_path_has_dotdot(env)) {
        refused = true;
        return MEDIATOR_DEFAULT_HOME;
    }
    return env;
}

// The home is bounded so that every sub-folder text fits.
void set_sub_dir(char *dest, const char *home, const char *sub)
{
    std::string dir = std::string(home) + "/" + sub + "/";
    std::memcpy(dest, dir.c_str(), std::min(dir.size() + 1, static_cast<size_t>(MEDIATOR_DIR_SIZE)));
    dest[MEDIATOR_DIR_SIZE - 1] = '\0';
}

} // namespace

extern "C" {

// Compares whole path segments: "a/../b" gives 1, while "a..b" and "..." give 0. A null path gives
// 0.
int mediator_path_has_dotdot(const char *path)
{
    if (path == nullptr)
        return 0;
    for (const char *p = path; *p != '\0';) {
        const char *end = std::strchr(p, '/');
        size_t n = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return 1;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return 0;
}

// Joins without adding a separator, so dir must end in a slash, as the folder texts set by
// set_sub_dir do. On failure it returns 1 and leaves a non-null buffer of non-zero size empty.
int mediator_build_path(char *buffer, size_t size, const char *dir, const char *name)
{
    if (buffer == nullptr || size == 0)
        return 1;
    buffer[0] = '\0';
    if (dir == nullptr || name == nullptr || name[0] == '/' || mediator_path_has_dotdot(name))
        return 1;
    int n = std::snprintf(buffer, size, "%s%s", dir, name);
    // A cut path could name a different file, so it is erased, not returned.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return 1;
    }
    return 0;
}

// Returns 1 when LUMO_HOME was refused, yet all four texts are still set, from the default home.
int initialise_mediator_constants(void)
{
    bool refused;
    const char *home = home_from_environment(refused);
    if (refused)
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "MEDIATOR CONSTANTS - LUMO_HOME refused (too long or holds \"..\"), using %s",
                      MEDIATOR_DEFAULT_HOME);
    std::snprintf(g_home, sizeof g_home, "%s", home);
    set_sub_dir(g_log, g_home, "log");
    set_sub_dir(g_var, g_home, "var");
    set_sub_dir(g_support, g_home, "support");
    return refused ? 1 : 0;
}

const char *get_wyt_home_dir(void) { return g_home; }
const char *get_wyt_log_dir(void) { return g_log; }
const char *get_wyt_var_dir(void) { return g_var; }
const char *get_wyt_support_dir(void) { return g_support; }

const char *NGetQEL_HOME(void)
{
    static char home[MEDIATOR_DIR_SIZE];
    static std::once_flag once;
    // Later changes to LUMO_HOME are not seen here, and a refusal falls back to the default
    // without a message.
    std::call_once(once, [] {
        bool refused;
        std::snprintf(home, sizeof home, "%s", home_from_environment(refused));
    });
    return home;
}

const char *NGetARCH(void)
{
    static char arch[MEDIATOR_DIR_SIZE];
    static std::once_flag once;
    std::call_once(once, [] {
        const char *env = std::getenv("ARCH");
        // The default applies only when ARCH is unset; an empty ARCH stays empty, unlike
        // LUMO_HOME.
        std::snprintf(arch, sizeof arch, "%s", env != nullptr ? env : "solaris2");
    });
    return arch;
}

} // extern "C"
