// The listen backlog that each program defines, for programs built from tests.
#include "comms.h"

int CONFIG_TCP_MAX_BACKLOG_SIZE = 128;
