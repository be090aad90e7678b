// The platform-independent item key tables.
#include "common.h"
#include "localitems.h"
#include "svccheck.h"
#include "sysinfo.h"
#include "tvkexec.h"
#include "dns.h"
#include "vfs.h"

// Maps item keys to the functions that compute them, together with flags and sample parameters. A
// row whose key is NULL ends each table, so new keys go before it. Keys may share a handler:
// net.tcp.dns runs NET_DNS just as net.dns does, and the log and event log keys use ONLY_ACTIVE.
// The DNS samples are joined at compile time from a comma and the zone; the comma leaves the first
// parameter empty, so the query goes to the resolver's configured servers. system.run stands in
// both tables with different handlers, so the order of lookup decides which one runs.
TVK_METRIC parameters_common[] = {{"system.localtime", METRIC_FLAG_PARAMS, SYSTEM_LOCALTIME, "utc"},
		{"system.run", METRIC_FLAG_PARAMS, SYSTEM_RUN, "echo test"},
		{"vfs.file.size", METRIC_FLAG_PARAMS, VFS_FILE_SIZE, "/etc/passwd"},
		{"vfs.file.time", METRIC_FLAG_PARAMS, VFS_FILE_TIME, "/etc/passwd,modify"},
		{"vfs.file.exists", METRIC_FLAG_PARAMS, VFS_FILE_EXISTS, "/etc/passwd"},
		{"vfs.file.contents", METRIC_FLAG_PARAMS, VFS_FILE_CONTENTS, "/etc/passwd"},
		{"vfs.file.regexp", METRIC_FLAG_PARAMS, VFS_FILE_REGEXP, "/etc/passwd,root"},
		{"vfs.file.regmatch", METRIC_FLAG_PARAMS, VFS_FILE_REGMATCH, "/etc/passwd,root"},
		{"vfs.file.md5sum", METRIC_FLAG_PARAMS, VFS_FILE_MD5SUM, "/etc/passwd"},
		{"vfs.file.cksum", METRIC_FLAG_PARAMS, VFS_FILE_CKSUM, "/etc/passwd"},
		{"vfs.dir.size", METRIC_FLAG_PARAMS, VFS_DIR_SIZE, "/var/log"},
		{"vfs.dir.count", METRIC_FLAG_PARAMS, VFS_DIR_COUNT, "/var/log"},
		{"net.dns", METRIC_FLAG_PARAMS, NET_DNS, "," TVK_DNS_DEFAULT_ZONE},
		{"net.dns.record", METRIC_FLAG_PARAMS, NET_DNS_RECORD, "," TVK_DNS_DEFAULT_ZONE},
		{"net.tcp.dns", METRIC_FLAG_PARAMS, NET_DNS, "," TVK_DNS_DEFAULT_ZONE},
		{"net.tcp.dns.query", METRIC_FLAG_PARAMS, NET_DNS_RECORD, "," TVK_DNS_DEFAULT_ZONE},
		{"net.tcp.port", METRIC_FLAG_PARAMS, NET_TCP_PORT, ",80"}, {"system.users.num", 0, SYSTEM_USERS_NUM, NULL},
		{"log", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"log.count", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"logrt", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"logrt.count", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "logfile"},
		{"eventlog", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "system"},
		{"eventlog_ext", METRIC_FLAG_PARAMS, ONLY_ACTIVE, "system"},
		{"tarvik.stats", METRIC_FLAG_PARAMS, TARVIK_STATS, "127.0.0.1,10051"}, {NULL, 0, NULL, NULL}};

// consulted first for the agent's own configuration items
TVK_METRIC parameters_common_local[] = {
		{"system.run", METRIC_FLAG_PARAMS, SYSTEM_RUN_LOCAL, "echo test"}, {NULL, 0, NULL, NULL}};
