#ifndef TARVIK_TVKTIME_H
#define TARVIK_TVKTIME_H

/* Clock, time-zone and alarm functions. */

#include "tvktypes.h"

#endif
