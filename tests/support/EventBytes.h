/*
 * Serialised result events, as a monitor forwards them to the bridge.
 */
#ifndef LUMO_TEST_SUPPORT_EVENT_BYTES_H
#define LUMO_TEST_SUPPORT_EVENT_BYTES_H

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The serialised bytes of a result event: root "event" with a "data" child
// holding the given properties as texts; empty when serialising fails.
std::string EventBytes(const std::vector<std::pair<std::string, std::string>> &data);

} // namespace testsupport

#endif
