// The worker identity the agent program defines, for programs built from tests.
#include "common.h"
#include "stats.h"

unsigned char process_type = PROCESS_TYPE_UNKNOWN;
int server_num = 0;
int process_num = 0;
