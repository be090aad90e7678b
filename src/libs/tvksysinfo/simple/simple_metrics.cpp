// The item key table of the simple service checks.
#include "common.h"
#include "sysinfo.h"

TVK_METRIC parameters_simple[] = {{NULL, 0, NULL, NULL}};
