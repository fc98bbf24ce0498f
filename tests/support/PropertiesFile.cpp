/*
 * Builds the text of properties files and writes it, with values put between quotes as they are,
 * without escaping.
 */
#include "PropertiesFile.h"

#include "TestFiles.h"

namespace testsupport {

std::string PropertiesText(const Properties &properties)
{
    std::string text;
    for (const auto &[name, value] : properties)
        text += name + ": \"" + value + "\"\n";
    return text;
}

// One entry fills Module0SharedLib and Module0PropFile, and slots 1 to 9 get "NONE". Entries after
// the tenth are ignored.
Properties BridgeModuleSlots(const std::vector<std::pair<std::string, std::string>> &modules)
{
    Properties slots;
    for (size_t slot = 0; slot < 10; ++slot) {
        const bool used = slot < modules.size();
        const std::string prefix = "Module" + std::to_string(slot);
        slots.emplace_back(prefix + "SharedLib", used ? modules[slot].first : "NONE");
        slots.emplace_back(prefix + "PropFile", used ? modules[slot].second : "NONE");
    }
    return slots;
}

void WriteProperties(const std::string &path, const Properties &properties, const std::string &more)
{
    WriteFile(path, PropertiesText(properties) + more);
}

} // namespace testsupport
