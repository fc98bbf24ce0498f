/* Private helpers of the install-directory and URL-reader code (and their tests). */
#ifndef LUMOZEP_UTILS_INTERNAL_H
#define LUMOZEP_UTILS_INTERNAL_H

#include <string>

/* The install directory as the environment gives it (TARNHOME, or
 * "/opt/tarnwell" when unset or empty), read afresh and not checked. */
std::string _LumoZepInstallDirFromEnvironment();

/* Time limits of the http: reader in milliseconds: establishing the
 * connection, each wait for the peer, and the whole exchange. Values of 0 or
 * less restore the defaults (10 s, 10 s, 120 s). */
void _LumoZepNURLSetTimeLimits(int connect_ms, int io_ms, int total_ms);

#endif
