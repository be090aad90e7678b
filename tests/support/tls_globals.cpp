// The TLS settings and their derived values that each program defines, for
// programs built from tests, and the agent's worker counts the validation
// reads.
#include "common.h"
#include "tls.h"

TVK_TLS_GLOBALS_DEFINE;

int CONFIG_PASSIVE_FORKS = 3;
int CONFIG_ACTIVE_FORKS = 0;
