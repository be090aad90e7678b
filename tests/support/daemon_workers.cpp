// The child list run-time control forwards to.  A test program that starts
// workers defines all three symbols itself, so this file is never linked
// with it.  The default layout: collector #1, listeners #1 and #2, then
// active checks up to threads_num.
#include "common.h"
#include "daemon.h"

pid_t *threads = NULL;
int threads_num = 0;

int get_process_info_by_thread(int local_server_num, unsigned char *local_process_type, int *local_process_num)
{
	if (1 > local_server_num || threads_num < local_server_num)
		return FAIL;

	if (1 == local_server_num)
	{
		*local_process_type = PROCESS_TYPE_COLLECTOR;
		*local_process_num = 1;
	}
	else if (3 >= local_server_num)
	{
		*local_process_type = PROCESS_TYPE_LISTENER;
		*local_process_num = local_server_num - 1;
	}
	else
	{
		*local_process_type = PROCESS_TYPE_ACTIVE_CHECKS;
		*local_process_num = local_server_num - 3;
	}

	return SUCCEED;
}
