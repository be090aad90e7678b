// The configuration values the item layer reads, with the defaults of the
// agent's configuration table, for programs built from tests.  Weak, so a
// test that links the agent program's own definitions gets those.
#include "common.h"
#include "sysinfo.h"

__attribute__((weak)) char *CONFIG_HOSTNAME = NULL;
__attribute__((weak)) int CONFIG_LOG_REMOTE_COMMANDS = 0;
__attribute__((weak)) int CONFIG_UNSAFE_USER_PARAMETERS = 0;
