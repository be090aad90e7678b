// Core dumps could carry the pre-shared key and other secrets to disk.
#include "common.h"
#include "log.h"
#include "sighandler.h"

#include <sys/resource.h>

int tvk_coredump_disable(void)
{
	struct rlimit limit;

	limit.rlim_cur = 0;
	limit.rlim_max = 0;

	if (0 != setrlimit(RLIMIT_CORE, &limit))
	{
		tarvik_log(LOGLEVEL_WARNING, "cannot set resource limit: %s", tvk_strerror(errno));
		return FAIL;
	}

	return SUCCEED;
}
