/* The version output of "-version", the library version text and the banner. */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <nl_types.h>

#include "KeptText.h"
#include "LumoZepInternal.h"

namespace {

// Keeps the program's version texts behind one lock and prints them to stderr together with the
// library's own version. The setters store copies, and _LumoZepPrintProbeVersion takes all of them
// at once before it prints. The library version is looked up in a message catalog under the
// install directory on each call, with a built-in text when the catalog cannot be opened or lacks
// the entry. The monitor banner uses none of this stored state.
std::mutex g_lock;
std::string g_probe_version = "No version information available";
std::string g_release_id;
bool g_has_release_id = false;
std::string g_compile_date;
bool g_has_compile_date = false;

constexpr size_t kMaxVersionText = 255;
constexpr size_t kMaxBanner = 1024;

} // namespace

extern "C" void _LumoZepSetProbeVersion(const char *version)
{
    // Null keeps the text already stored; in the two setters below null clears the value instead.
    if (version == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_probe_version = version;
}

extern "C" void _LumoZepSetReleaseID(const char *release_id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The flag tells null from an empty text: null drops the "Release ID" line from the output, an
    // empty text still prints it.
    g_has_release_id = release_id != nullptr;
    g_release_id = release_id != nullptr ? release_id : "";
}

extern "C" void _LumoZepSetCompileDate(const char *compile_date)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_has_compile_date = compile_date != nullptr;
    g_compile_date = compile_date != nullptr ? compile_date : "";
}

extern "C" const char *LumoZepGetVersion(void)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/platform/%s/messages.cat", LumoZepGetCORVAHOME(), LumoZepGetArch());
    const char *fallback = "Probe API Library Version 3.0";
    nl_catd cat = catopen(path, 0);
    if (cat == reinterpret_cast<nl_catd>(-1)) {
        fputs("Warning: Unable to open message catalog file\n", stderr);
        fflush(stderr);
        return _LumoZepKeepText(fallback);
    }
    // Copied before catclose, because the pointer from catgets may lead into the catalog's own
    // memory.
    std::string text = catgets(cat, 3, 1, fallback);
    catclose(cat);
    if (text.size() > kMaxVersionText)
        text.resize(kMaxVersionText);
    return _LumoZepKeepText(text);
}

extern "C" const char *LumoPlBuildMonitorName(const char *monitor_name)
{
    LumoVdxCatInit();
    CorvaCatInit();
    char banner[kMaxBanner];
    snprintf(banner, sizeof banner, "%s %s monitor - %s\n", _VdxGetProductName(),
             monitor_name != nullptr ? monitor_name : "", _VdxGetFullVersionString());
    LumoVdxCatClose();
    CorvaCatClose();
    return _LumoZepKeepText(banner);
}

extern "C" void _LumoZepPrintProbeVersion(void)
{
    std::string probe, release, compile;
    bool has_release, has_compile;
    {
        // The lock covers just the copying, so it is not held during the catalog lookup and the
        // output.
        std::lock_guard<std::mutex> guard(g_lock);
        probe = g_probe_version;
        release = g_release_id;
        has_release = g_has_release_id;
        compile = g_compile_date;
        has_compile = g_has_compile_date;
    }
    const char *library = LumoZepGetVersion();
    fprintf(stderr, "%s\n", probe.c_str());
    fprintf(stderr, "%s\n", library);
    if (has_release)
        fprintf(stderr, "Release ID: %s\n", release.c_str());
    fputs("API Release ID: $ProjectRevision: 1.100.2.5 $\n", stderr);
    if (has_compile)
        fprintf(stderr, "Software Compile Date: %s\n", compile.c_str());
    fflush(stderr);
}
