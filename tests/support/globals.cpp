// Globals and callbacks that each program defines, for programs built from tests.
#include "common.h"

const char *progname = "tarvik_test";
const char *title_message = "tarvik_test";
unsigned char program_type = PROGRAM_BIT_AGENTD;
