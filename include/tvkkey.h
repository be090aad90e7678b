#ifndef TARVIK_TVKKEY_H
#define TARVIK_TVKKEY_H

/* Item key parameter syntax and value validators. */

#include "tvktypes.h"

#endif
