// What the agent's main file defines and the code under test reads, for
// programs built from tests, which link the agent's configuration values
// from its core library instead.  What a test program may define itself is
// alone in the daemon_*.cpp files: a static archive links a file whole.
#include "common.h"
#include "stats.h"
#include "tvkgetopt.h"

const char *progname = "tarvik_test";
const char *title_message = "tarvik_test";
unsigned char program_type = PROGRAM_BIT_AGENTD;

// the worker identity
unsigned char process_type = PROCESS_TYPE_UNKNOWN;
int server_num = 0;
int process_num = 0;

// Texts the option parser's usage and help output read; programs built from
// tests may fill the slots with their own word groups and lines.
const char *usage_message[64] = {"[-c config-file]", NULL, "-h", NULL, "-V", NULL, NULL};
const char *help_message[64] = {"Options:", "  -h --help  Display this help message", NULL};
