// The item key tables of the platform's own items.
#include "common.h"
#include "sysinfo.h"

TVK_METRIC parameters_specific[] = {{NULL, 0, NULL, NULL}};

// system.hostname; registered once its handler is set here
TVK_METRIC parameter_hostname = {NULL, METRIC_FLAG_PARAMS, NULL, NULL};
