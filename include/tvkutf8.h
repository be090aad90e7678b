#ifndef TARVIK_TVKUTF8_H
#define TARVIK_TVKUTF8_H

/* UTF-8 checks and text encoding conversion. */

#include "tvktypes.h"

#endif
