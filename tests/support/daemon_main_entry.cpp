// The daemon body a program hands to daemon_start.  Alone in its file so that
// a test program defining its own is never linked with this one.
#include "common.h"
#include "daemon.h"

int MAIN_TARVIK_ENTRY(int flags)
{
	(void)flags;

	return SUCCEED;
}
