// The item key table of the web page items.
#include "common.h"
#include "sysinfo.h"

TVK_METRIC parameters_common_http[] = {{NULL, 0, NULL, NULL}};
