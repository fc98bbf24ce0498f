// Reading the monitor's properties, failing with the monitor's own start-up line.
#ifndef LUMO_ICMP_PROPERTIES_H
#define LUMO_ICMP_PROPERTIES_H

#include <string>

// Each logs "Failed to retrieve value for property %s - %s" and returns
// false when the property cannot be read.
bool icmpReadInt(const char *name, int *value);
bool icmpReadString(const char *name, std::string *value);

#endif
