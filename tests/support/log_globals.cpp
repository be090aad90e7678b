// Logging configuration values for programs built from tests.  The
// configuration parser defines them as well; these are weak so that its
// definitions win wherever it is linked in.
#include "common.h"

__attribute__((weak)) int CONFIG_LOG_TYPE = 0;
__attribute__((weak)) char *CONFIG_LOG_TYPE_STR = NULL;
__attribute__((weak)) char *CONFIG_LOG_FILE = NULL;
__attribute__((weak)) int CONFIG_LOG_FILE_SIZE = 1;
__attribute__((weak)) char *CONFIG_SYSLOG_FACILITY = NULL;
