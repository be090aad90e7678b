// vm.memory.size: the physical memory, and the free memory the collector
// averages.
#include "common.h"
#include "cpustat.h"
#include "sysinfo_platform.h"

#include <unistd.h>

// The collector's average free memory.  Until it holds two snapshots (the
// first seconds after the start) the request waits for them, since a
// success without a value would leave a passive check without a reply.
static int get_free_memory(AGENT_RESULT *result, tvk_uint64_t *value)
{
	tvk_timespec_t deadline;
	char *error = NULL;

	tvk_collector_wait_start(&deadline);

	while (SUCCEED != tvk_kstat_get_freemem(value, &error))
	{
		if (NULL != error)
		{
			SET_MSG_RESULT(result, error);
			return FAIL;
		}

		if (SUCCEED != tvk_collector_wait(&deadline))
		{
			tvk_set_msg_result(result, TVK_COLLECTOR_TIMEOUT_MSG);
			return FAIL;
		}
	}

	return SUCCEED;
}

int VM_MEMORY_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	enum
	{
		MODE_TOTAL,
		MODE_USED,
		MODE_PUSED,
		MODE_FREE,
		MODE_PFREE
	} mode;
	const char *tmp;
	tvk_uint64_t phys_pages, total, free_bytes, used;

	if (1 < request->nparam)
		return tvk_fail_too_many_params(result);

	tmp = get_rparam(request, 0);

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "total"))
		mode = MODE_TOTAL;
	else if (0 == strcmp(tmp, "used"))
		mode = MODE_USED;
	else if (0 == strcmp(tmp, "pused"))
		mode = MODE_PUSED;
	else if (0 == strcmp(tmp, "available") || 0 == strcmp(tmp, "free"))
		mode = MODE_FREE;
	else if (0 == strcmp(tmp, "pavailable"))
		mode = MODE_PFREE;
	else
		return tvk_fail_invalid_param(result, 1);

	phys_pages = (tvk_uint64_t)sysconf(_SC_PHYS_PAGES);
	total = phys_pages * (tvk_uint64_t)sysconf(_SC_PAGESIZE);

	if (MODE_TOTAL == mode)
	{
		SET_UI64_RESULT(result, total);
		return SYSINFO_SUCCEED;
	}

	if ((MODE_PUSED == mode || MODE_PFREE == mode) && 0 == phys_pages)
		return tvk_fail_msg(result, "Cannot calculate percentage because total is zero.");

	if (SUCCEED != get_free_memory(result, &free_bytes))
		return SYSINFO_FAIL;

	// the average may stand above the total a moment after memory was removed
	used = total > free_bytes ? total - free_bytes : 0;

	switch (mode)
	{
		case MODE_USED:
			SET_UI64_RESULT(result, used);
			break;
		case MODE_PUSED:
			SET_DBL_RESULT(result, (double)used / (double)total * 100);
			break;
		case MODE_FREE:
			SET_UI64_RESULT(result, free_bytes);
			break;
		default:
			SET_DBL_RESULT(result, (double)free_bytes / (double)total * 100);
			break;
	}

	return SYSINFO_SUCCEED;
}
