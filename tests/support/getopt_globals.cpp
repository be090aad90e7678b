// Texts the option parser's usage and help output read; programs built from
// tests may fill the slots with their own word groups and lines.
#include "common.h"
#include "tvkgetopt.h"

const char *usage_message[64] = {"[-c config-file]", NULL, "-h", NULL, "-V", NULL, NULL};
const char *help_message[64] = {"Options:", "  -h --help  Display this help message", NULL};
