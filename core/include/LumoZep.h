/* The core library: include this for everything it offers. */
#ifndef LUMOZEP_H
#define LUMOZEP_H

#include "LumoZepError.h"
#include "LumoZepProp.h"
#include "LumoZepMsg.h"
#include "LumoZepInit.h"
#include "LumoZepUtils.h"

#endif
