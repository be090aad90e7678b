#ifndef TARVIK_CONTROL_H
#define TARVIK_CONTROL_H

// Run-time control: the -R option text packed into the queued value of
// SIGUSR1.  Bits 0-7 command, 8-15 scope, 16-31 data.
//
// Implemented in src/libs/tvknix/: control.cpp, daemon.cpp.

#include <signal.h>

#define RTC_LOG_LEVEL_INCREASE 1
#define RTC_LOG_LEVEL_DECREASE 2
#define RTC_HOUSEKEEPER_EXECUTE 3
#define RTC_CONFIG_CACHE_RELOAD 8
#define RTC_SNMP_CACHE_RELOAD 9
#define RTC_DIAGINFO 10
#define RTC_DISCARD_ALERTS_TRIGGER 243
#define RTC_DISCARD_ALERTS 244
#define RTC_LOGFILE_REDIRECT 245
#define RTC_VALUE_CACHE_RESET 246
#define RTC_SNMPTRAPPER_FILE_OPEN 247
#define RTC_SNMPTRAPPER_FILE_CLOSE 248
#define RTC_LOG_SLOW_QUERIES 250

// scope of the log level commands whose data is a pid (0: all workers)
#define RTC_SCOPE_PID 0x81

// diaginfo sections
#define TVK_DIAGINFO_HISTORYCACHE 1
#define TVK_DIAGINFO_VALUECACHE 2
#define TVK_DIAGINFO_PREPROCESSING 3
#define TVK_DIAGINFO_LLD 4
#define TVK_DIAGINFO_ALERTING 5
#define TVK_DIAGINFO_LOCKS 6

#define TVK_RTC_MESSAGE(command, scope, data) \
	((int)((unsigned int)(command) | (unsigned int)(scope) << 8 | (unsigned int)(data) << 16))

#define TVK_RTC_COMMAND(message) ((unsigned int)(message)&0xff)
#define TVK_RTC_SCOPE(message) (((unsigned int)(message) >> 8) & 0xff)
#define TVK_RTC_DATA(message) (((unsigned int)(message) >> 16) & 0xffff)

// set by snmptrapper_file_close, cleared by snmptrapper_file_open
extern volatile sig_atomic_t close_snmptrapper_file;

// SUCCEED with *message set, or FAIL after printing the reason through
// tvk_error
int parse_rtc_options(const char *opt, unsigned char program_type, int *message);

int tarvik_open_snmptrapper(void);
int tarvik_close_snmptrapper(void);

#endif
