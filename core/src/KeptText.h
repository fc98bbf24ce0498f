/*
 * Texts handed out by the catalogue and version calls. Each distinct text is
 * kept once for the life of the process, so a returned pointer stays valid
 * after its catalogue is closed and no later call rewrites it under a reader.
 */
#ifndef LUMOZEP_KEPT_TEXT_H
#define LUMOZEP_KEPT_TEXT_H

#include <string>

const char *_LumoZepKeepText(const std::string &text);

#endif
