// The agent's configuration values that no library defines, with the
// defaults of its configuration table, for programs built from tests.  Weak,
// so that a definition elsewhere in the support library takes precedence.
#include "common.h"
#include "agent_conf.h"

__attribute__((weak)) char *CONFIG_HOSTS_ALLOWED = NULL;
__attribute__((weak)) char *CONFIG_HOSTNAME_ITEM = NULL;
__attribute__((weak)) char *CONFIG_HOST_METADATA = NULL;
__attribute__((weak)) char *CONFIG_HOST_METADATA_ITEM = NULL;
__attribute__((weak)) char *CONFIG_HOST_INTERFACE = NULL;
__attribute__((weak)) char *CONFIG_HOST_INTERFACE_ITEM = NULL;
__attribute__((weak)) int CONFIG_BUFFER_SIZE = 100;
__attribute__((weak)) int CONFIG_BUFFER_SEND = 5;
__attribute__((weak)) int CONFIG_LISTEN_PORT = 10050;
__attribute__((weak)) char *CONFIG_LISTEN_IP = NULL;
__attribute__((weak)) char *CONFIG_SOURCE_IP = NULL;
__attribute__((weak)) int CONFIG_LOG_LEVEL = 3;
__attribute__((weak)) int CONFIG_REFRESH_ACTIVE_CHECKS = 120;
__attribute__((weak)) int CONFIG_MAX_LINES_PER_SECOND = 20;
__attribute__((weak)) int CONFIG_EVENTLOG_MAX_LINES_PER_SECOND = 20;
__attribute__((weak)) char **CONFIG_ALIASES = NULL;
__attribute__((weak)) char **CONFIG_USER_PARAMETERS = NULL;
__attribute__((weak)) char *CONFIG_LOAD_MODULE_PATH = NULL;
__attribute__((weak)) char **CONFIG_LOAD_MODULE = NULL;
__attribute__((weak)) char *CONFIG_USER = NULL;
__attribute__((weak)) int CONFIG_COLLECTOR_FORKS = 1;
