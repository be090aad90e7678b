// The program's exit routine the main process's signal handlers call.  Alone
// in its file so that a test program defining its own is never linked with
// this one.
#include "common.h"
#include "sighandler.h"

void tvk_on_exit(int ret)
{
	exit(SUCCEED == ret ? EXIT_SUCCESS : EXIT_FAILURE);
}
