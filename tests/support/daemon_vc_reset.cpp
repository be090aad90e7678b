// Run-time control calls this for a command only servers send; alone in its
// file so a test program may define its own.
#include "common.h"
#include "daemon.h"

void tvk_vc_reset(void)
{
}
