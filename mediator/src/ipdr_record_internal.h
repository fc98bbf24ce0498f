// Helpers shared by the IPDR record units.
#ifndef CONDUIT_IPDR_RECORD_INTERNAL_H
#define CONDUIT_IPDR_RECORD_INTERNAL_H

namespace conduit {

// One UE line of the tagged dump ("NAN" for the no-value mark).
void print_ue(int level, const char *name, double value);

} // namespace conduit

#endif
