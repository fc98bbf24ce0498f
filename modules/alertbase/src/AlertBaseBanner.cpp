/* The start-up banner handed to the probe library. */
#include <nl_types.h>

#include "AlertBaseState.h"

namespace alertbase {

std::string buildBanner(const char *monitorName)
{
    /* The product catalogue, found through the probe library's own home and
     * platform; without it every text falls back to its default. */
    std::string path = std::string(ZepGetCORVAHOME()) + "/vdx/platform/" + ZepGetArch() + "/vdxmsg.cat";
    nl_catd catalogue = catopen(path.c_str(), 0);
    bool open = catalogue != reinterpret_cast<nl_catd>(-1);
    auto text = [&](int number, const char *fallback) -> std::string {
        const char *found = open ? catgets(catalogue, 1, number, fallback) : fallback;
        return found != nullptr ? found : fallback;
    };
    std::string product = text(1, "");
    std::string second = text(2, "");
    if (!second.empty())
        product += text(4, " ") + second;
    std::string banner = product + " " + monitorName + " monitor - Version " + text(5, "0.0") + "\n";
    if (open)
        catclose(catalogue);
    return banner;
}

} // namespace alertbase
