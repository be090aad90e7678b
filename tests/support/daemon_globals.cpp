// Program globals the daemon start and run-time control read, for programs built from tests.
#include "common.h"
#include "daemon.h"

char *CONFIG_PID_FILE = NULL;
