/*
 * Properties files for tests: lines `Name: "value"` as our programs read them
 * from etc/vdx/props, and the bridge's ten module slots.
 *
 *   WriteProperties(home.Path("etc/vdx/props/bridge.props"),
 *                   BridgeModuleSlots({{"libLumoModuleDatalog", "NONE"}}));
 */
#ifndef LUMO_TEST_SUPPORT_PROPERTIES_FILE_H
#define LUMO_TEST_SUPPORT_PROPERTIES_FILE_H

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Properties = std::vector<std::pair<std::string, std::string>>;

// The lines `Name: "value"` of `properties`, in order.
std::string PropertiesText(const Properties &properties);

// The bridge's module slots 0 to 9: (library, settings file) for the first
// slots, "NONE" for both in every other.
Properties BridgeModuleSlots(const std::vector<std::pair<std::string, std::string>> &modules);

// Writes `properties` and then `more` (raw lines) to `path`.
void WriteProperties(const std::string &path, const Properties &properties, const std::string &more = std::string());

} // namespace testsupport

#endif
