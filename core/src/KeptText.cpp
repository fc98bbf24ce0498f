#include "KeptText.h"

#include <mutex>
#include <set>

const char *_LumoZepKeepText(const std::string &text)
{
    // Never freed: the set only grows by the few distinct catalogue texts,
    // banners and version lines a program builds.
    static std::mutex lock;
    static std::set<std::string> *kept = new std::set<std::string>;
    std::lock_guard<std::mutex> guard(lock);
    return kept->insert(text).first->c_str();
}
