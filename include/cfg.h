#ifndef TARVIK_CFG_H
#define TARVIK_CFG_H

// Configuration file parser and the configuration values shared by the
// three programs.
//
// Implemented in src/libs/tvkconf/cfg.cpp.

#include "tvktypes.h"

#define CFG_TYPE_INT 0
#define CFG_TYPE_STRING 1
#define CFG_TYPE_STRING_ARRAY 2
#define CFG_TYPE_UINT64 3
#define CFG_TYPE_STRING_LIST 4
#define CFG_TYPE_CUSTOM 5

// deepest nesting of included files, the main file being 1
#define TVK_MAX_INCLUDE_LEVEL 10

// longest line content of a configuration file, without its line end
#define TVK_CFG_MAX_LINE_LEN 2048

#define TVK_CFG_LTRIM_CHARS "\t "
#define TVK_CFG_RTRIM_CHARS "\t \r\n"

// One row of a configuration table; a table ends with a row whose parameter
// is null.  variable points at an int, a char* (string and string list), a
// char** (string array), a tvk_uint64_t, or holds the cfg_custom_parameter_parser_t
// of a custom row.  min and max bound the int and uint64 rows; max 0 means no
// upper bound (an int row never exceeds INT_MAX).
struct cfg_line
{
	const char *parameter;
	void *variable;
	int type;
	int mandatory;
	tvk_uint64_t min;
	tvk_uint64_t max;
};

// non-zero means the value is wrong
typedef int (*cfg_custom_parameter_parser_t)(const char *value, struct cfg_line *cfg);

// called once per ServerActive destination; FAIL means it is already known
typedef int (*add_serveractive_host_f)(const char *host, unsigned short port);

extern char *CONFIG_FILE;
extern int CONFIG_TIMEOUT;
extern int CONFIG_LOG_TYPE;
extern char *CONFIG_LOG_TYPE_STR;
extern char *CONFIG_LOG_FILE;
extern int CONFIG_LOG_FILE_SIZE;
extern char *CONFIG_SYSLOG_FACILITY;
extern int CONFIG_ALLOW_ROOT;

// Parses cfg_file (and what it includes) into the variables of cfg, then
// checks the mandatory rows.  Every error is printed on standard error and
// ends the process with status 1, so the result is always SUCCEED.
int parse_cfg_file(const char *cfg_file, struct cfg_line *cfg, int optional, int strict);

// The work of parse_cfg_file at nesting level `level` (0 for the main file):
// prints the error and returns FAIL instead of ending the process.  Only
// parse_cfg_file and the parser's fuzz target call it.
int __parse_cfg_file(const char *cfg_file, struct cfg_line *cfg, int level, int optional, int strict);

// Splits the comma-separated ServerActive value into host and port (default
// 10051) and hands each destination to cb; a bad or repeated destination ends
// the process with status 1.
void tvk_set_data_destination_hosts(char *active_hosts, add_serveractive_host_f cb);

int check_cfg_feature_int(const char *parameter, int value, const char *feature);
int check_cfg_feature_str(const char *parameter, const char *value, const char *feature);

#endif
