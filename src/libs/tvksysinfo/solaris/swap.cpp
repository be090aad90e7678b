// Swap items: the size of the swap devices and the swap-in and swap-out
// counters of the kernel statistics.
#include "common.h"
#include "log.h"
#include "sysinfo_platform.h"

#include <limits.h>
#include <unistd.h>

// Total and free swap space in bytes over the devices not being removed;
// SUCCEED, or FAIL with a heap text in error.
static int get_swapinfo(tvk_uint64_t *total, tvk_uint64_t *free_bytes, char **error)
{
	// the paths are not used: every entry shares one buffer
	static char path[PATH_MAX];
	lx_swaptbl_t *swt;
	int n, listed;
	tvk_uint64_t pages = 0, free_pages = 0;

	if (-1 == (n = lx_swapctl(LX_SC_GETNSWP, NULL)))
	{
		*error = tvk_dsprintf(NULL, "Cannot obtain number of swap entries: %s", tvk_strerror(errno));
		return FAIL;
	}

	if (0 == n)
	{
		*total = *free_bytes = 0;
		return SUCCEED;
	}

	swt = (lx_swaptbl_t *)tvk_malloc(NULL, sizeof(lx_swaptbl_t) + (size_t)(n - 1) * sizeof(lx_swapent_t));
	swt->swt_n = n;

	for (int i = 0; i < n; i++)
		swt->swt_ent[i].ste_path = path;

	if (-1 == (listed = lx_swapctl(LX_SC_LIST, swt)))
	{
		*error = tvk_dsprintf(NULL, "Cannot obtain a list of swap entries: %s", tvk_strerror(errno));
		tvk_free(swt);
		return FAIL;
	}

	if (listed != n)
	{
		*error = tvk_strdup(NULL, "Obtained an unexpected number of swap entries.");
		tvk_free(swt);
		return FAIL;
	}

	for (int i = 0; i < n; i++)
	{
		if (0 != (swt->swt_ent[i].ste_flags & (LX_ST_INDEL | LX_ST_DOINGDEL)))
			continue;

		pages += (tvk_uint64_t)swt->swt_ent[i].ste_pages;
		free_pages += (tvk_uint64_t)swt->swt_ent[i].ste_free;
	}

	tvk_free(swt);

	*total = pages * (tvk_uint64_t)getpagesize();
	*free_bytes = free_pages * (tvk_uint64_t)getpagesize();

	return SUCCEED;
}

// The parameter count and the device, which is all devices or none: the
// first checks of every swap item.
static int check_device_param(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *device;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	device = get_rparam(request, 0);

	if (!tvk_param_empty(device) && 0 != strcmp(device, "all"))
		return tvk_fail_invalid_param(result, 1);

	return SYSINFO_SUCCEED;
}

int SYSTEM_SWAP_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *tmp;
	tvk_uint64_t total, free_bytes;
	char *error = NULL;

	if (SYSINFO_SUCCEED != check_device_param(request, result))
		return SYSINFO_FAIL;

	tmp = get_rparam(request, 1);

	if (!tvk_param_empty(tmp) && 0 != strcmp(tmp, "free") && 0 != strcmp(tmp, "total") &&
			0 != strcmp(tmp, "used") && 0 != strcmp(tmp, "pfree") && 0 != strcmp(tmp, "pused"))
	{
		return tvk_fail_invalid_param(result, 2);
	}

	if (SUCCEED != get_swapinfo(&total, &free_bytes, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "free"))
		SET_UI64_RESULT(result, free_bytes);
	else if (0 == strcmp(tmp, "total"))
		SET_UI64_RESULT(result, total);
	else if (0 == strcmp(tmp, "used"))
		SET_UI64_RESULT(result, total - free_bytes);
	else if (0 == strcmp(tmp, "pfree"))
		SET_DBL_RESULT(result, 0 == total ? 100.0 : 100.0 * (double)free_bytes / (double)total);
	else
		SET_DBL_RESULT(result, 0 == total ? 0.0 : 100.0 * (double)(total - free_bytes) / (double)total);

	return SYSINFO_SUCCEED;
}

// Adds the swap counters over every CPU record into the totals asked for
// (null pointers are not asked for); SYSINFO_SUCCEED, or SYSINFO_FAIL with a
// heap text in error.
static int get_swap_io(
		tvk_uint64_t *swapin, tvk_uint64_t *pgswapin, tvk_uint64_t *swapout, tvk_uint64_t *pgswapout, char **error)
{
	lx_kstat_ctl_t *kc;
	int ret = SYSINFO_FAIL, cpu_count = 0;

	if (NULL == (kc = lx_kstat_open()))
	{
		*error = tvk_dsprintf(NULL, "Cannot open kernel statistics facility: %s", tvk_strerror(errno));
		return SYSINFO_FAIL;
	}

	// the CPU records from the first on, as the CPU counters are summed
	for (lx_kstat_t *k = lx_kstat_lookup(kc, "cpu_stat", -1, NULL);
			NULL != k && 0 == strcmp(k->ks_module, "cpu_stat"); k = k->ks_next)
	{
		lx_cpu_stat_t cpu;

		if (-1 == lx_kstat_read(kc, k, &cpu))
		{
			*error = tvk_dsprintf(NULL, "Cannot read from kernel statistics facility: %s", tvk_strerror(errno));
			goto out;
		}

		// the full 64-bit counters, not their low 32 bits
		if (NULL != swapin)
			*swapin += cpu.cpu_vminfo.swapin;

		if (NULL != pgswapin)
			*pgswapin += cpu.cpu_vminfo.pgswapin;

		if (NULL != swapout)
			*swapout += cpu.cpu_vminfo.swapout;

		if (NULL != pgswapout)
			*pgswapout += cpu.cpu_vminfo.pgswapout;

		cpu_count++;
	}

	if (0 == cpu_count)
		*error = tvk_strdup(NULL, "Cannot find swap information.");
	else
		ret = SYSINFO_SUCCEED;
out:
	lx_kstat_close(kc);

	return ret;
}

// system.swap.in and system.swap.out: out selects the direction
static int swap_io_item(AGENT_REQUEST *request, AGENT_RESULT *result, int out)
{
	const char *tmp;
	tvk_uint64_t value = 0;
	char *error = NULL;
	int pages, ret;

	if (SYSINFO_SUCCEED != check_device_param(request, result))
		return SYSINFO_FAIL;

	tmp = get_rparam(request, 1);

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "count"))
		pages = 0;
	else if (0 == strcmp(tmp, "pages"))
		pages = 1;
	else
		return tvk_fail_invalid_param(result, 2);

	if (0 == out)
		ret = get_swap_io(0 == pages ? &value : NULL, 0 != pages ? &value : NULL, NULL, NULL, &error);
	else
		ret = get_swap_io(NULL, NULL, 0 == pages ? &value : NULL, 0 != pages ? &value : NULL, &error);

	if (SYSINFO_SUCCEED != ret)
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	SET_UI64_RESULT(result, value);

	return SYSINFO_SUCCEED;
}

int SYSTEM_SWAP_IN(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return swap_io_item(request, result, 0);
}

int SYSTEM_SWAP_OUT(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return swap_io_item(request, result, 1);
}
