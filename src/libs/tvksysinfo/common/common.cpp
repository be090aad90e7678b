// The platform-independent item key tables.
#include "common.h"
#include "sysinfo.h"
#include "tvkexec.h"
#include "dns.h"

TVK_METRIC parameters_common[] = {{"system.run", METRIC_FLAG_PARAMS, SYSTEM_RUN, "echo test"},
		{"net.dns", METRIC_FLAG_PARAMS, NET_DNS, "," TVK_DNS_DEFAULT_ZONE},
		{"net.dns.record", METRIC_FLAG_PARAMS, NET_DNS_RECORD, "," TVK_DNS_DEFAULT_ZONE},
		{"net.tcp.dns", METRIC_FLAG_PARAMS, NET_DNS, "," TVK_DNS_DEFAULT_ZONE},
		{"net.tcp.dns.query", METRIC_FLAG_PARAMS, NET_DNS_RECORD, "," TVK_DNS_DEFAULT_ZONE},
		{"log", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"log.count", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"logrt", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"logrt.count", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"eventlog", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "system"},
		{"eventlog_ext", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "system"}, {NULL, 0, NULL, NULL}};

// consulted first for the agent's own configuration items
TVK_METRIC parameters_common_local[] = {
		{"system.run", METRIC_FLAG_PARAMS, SYSTEM_RUN_LOCAL, "echo test"}, {NULL, 0, NULL, NULL}};
