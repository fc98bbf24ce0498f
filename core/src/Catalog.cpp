/*
 * The two message catalogues: the common one (set 3: library texts) and the
 * product one (set 1: product name parts, separator, version number). Texts
 * fall back to the caller's default; the catalogues never fail a caller.
 */
#include <cstdio>
#include <mutex>
#include <string>

#include <nl_types.h>

#include "KeptText.h"
#include "LumoZepInternal.h"

namespace {

const nl_catd kNotOpen = reinterpret_cast<nl_catd>(-1);

struct Catalogue {
    const char *path_format;
    const char *warning_format;
    nl_catd handle;
    bool warned; // the missing catalogue is reported once, not at every lookup
};

std::mutex g_lock;
Catalogue g_common = {"%s/platform/%s/messages.cat",
                      "Warning: Unable to open message catalog file: %s\n", kNotOpen, false};
Catalogue g_product = {"%s/vdx/platform/%s/vdxmsg.cat",
                       "Warning: Unable to open message catalog file. %s\n", kNotOpen, false};

void OpenLocked(Catalogue &cat)
{
    if (cat.handle != kNotOpen)
        return;
    char path[4096];
    snprintf(path, sizeof path, cat.path_format, LumoZepGetCORVAHOME(), LumoZepGetArch());
    cat.handle = catopen(path, 0);
    if (cat.handle == kNotOpen && !cat.warned) {
        cat.warned = true;
        fprintf(stderr, cat.warning_format, path);
        fflush(stderr);
    }
}

void Open(Catalogue &cat)
{
    std::lock_guard<std::mutex> guard(g_lock);
    OpenLocked(cat);
}

const char *Get(Catalogue &cat, int set, int number, const char *default_text)
{
    std::lock_guard<std::mutex> guard(g_lock);
    OpenLocked(cat);
    const char *text = default_text;
    if (cat.handle != kNotOpen)
        text = catgets(cat.handle, set, number, default_text);
    // A copy of our own: the catalogue's text dies with catclose.
    return text != nullptr ? _LumoZepKeepText(text) : nullptr;
}

void Close(Catalogue &cat)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (cat.handle != kNotOpen) {
        catclose(cat.handle);
        cat.handle = kNotOpen;
    }
}

} // namespace

extern "C" const char *LumoZepGetArch(void) { return "linux2x86"; }

extern "C" void CorvaCatInit(void) { Open(g_common); }
extern "C" const char *CorvaCatGet(int set, int number, const char *default_text)
{
    return Get(g_common, set, number, default_text);
}
extern "C" void CorvaCatClose(void) { Close(g_common); }

extern "C" void LumoVdxCatInit(void) { Open(g_product); }
extern "C" const char *LumoVdxCatGet(int set, int number, const char *default_text)
{
    return Get(g_product, set, number, default_text);
}
extern "C" void LumoVdxCatClose(void) { Close(g_product); }

extern "C" const char *_VdxGetProductName(void)
{
    std::string name = LumoVdxCatGet(1, 1, "");
    std::string second = LumoVdxCatGet(1, 2, "");
    if (!second.empty())
        name += std::string(LumoVdxCatGet(1, 4, " ")) + second;
    return _LumoZepKeepText(name);
}

extern "C" const char *_VdxGetVersionString(void) { return LumoVdxCatGet(1, 5, "0.0"); }

extern "C" const char *_VdxGetFullVersionString(void)
{
    return _LumoZepKeepText(std::string("Version ") + _VdxGetVersionString());
}
