// The item key tables of the platform's own items.
#include "common.h"
#include "procstat.h"
#include "sysinfo.h"

TVK_METRIC parameters_specific[] = {{"proc.cpu.util", METRIC_FLAG_PARAMS, PROC_CPU_UTIL, "inetd"},
		{"proc.num", METRIC_FLAG_PARAMS, PROC_NUM, "inetd"}, {"proc.mem", METRIC_FLAG_PARAMS, PROC_MEM, "inetd"},
		{NULL, 0, NULL, NULL}};

// system.hostname; registered once its handler is set here
TVK_METRIC parameter_hostname = {NULL, METRIC_FLAG_PARAMS, NULL, NULL};
