// Helpers shared by the forwarding files.
#ifndef LUMO_FORWARD_INTERNAL_H
#define LUMO_FORWARD_INTERNAL_H

#include <cstddef>
#include <string>

namespace lumo::forward {

// Whether an element's value may hold a password, key or token, judged by
// its name; such values are logged by length only.
bool NameSuggestsSecret(const char *name);

// The value as it may appear in the message log: the value itself, or
// "<N bytes>" for an element that may hold a secret.
std::string LoggableValue(const char *name, const char *value);

// prefix + name, cut to `limit` characters.
std::string PrefixedName(const char *prefix, const char *name, std::size_t limit);

// Whether the one-shot transaction mode is on (bound weakly to start-up).
bool InTransactionMode();

} // namespace lumo::forward

#endif
