// CPU items: utilisation from the collector, load averages, CPU counts, and
// the context switch and interrupt counters of the kernel statistics.
#include "common.h"
#include "cpustat.h"
#include "log.h"
#include "sysinfo_platform.h"

#include <unistd.h>

int SYSTEM_CPU_NUM(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *type;
	int name;
	long ncpu;

	if (1 < request->nparam)
		return tvk_fail_too_many_params(result);

	type = get_rparam(request, 0);

	if (tvk_param_empty(type) || 0 == strcmp(type, "online"))
		name = _SC_NPROCESSORS_ONLN;
	else if (0 == strcmp(type, "max"))
		name = _SC_NPROCESSORS_CONF;
	else
		return tvk_fail_invalid_param(result, 1);

	if (-1 == (ncpu = sysconf(name)))
		return tvk_fail_msg(result, "Cannot obtain number of CPUs.");

	SET_UI64_RESULT(result, ncpu);

	return SYSINFO_SUCCEED;
}

int SYSTEM_CPU_UTIL(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *tmp;
	int cpu_num, state, mode;

	if (3 < request->nparam)
		return tvk_fail_too_many_params(result);

	tmp = get_rparam(request, 0);

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "all"))
		cpu_num = CPU_NUM_ALL;
	else if (SUCCEED != is_uint_n_range(tmp, ~(size_t)0, &cpu_num, sizeof(cpu_num), 0, 2147483646))
		return tvk_fail_invalid_param(result, 1);

	tmp = get_rparam(request, 1);

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "user"))
		state = CPU_STATE_USER;
	else if (0 == strcmp(tmp, "iowait"))
		state = CPU_STATE_IOWAIT;
	else if (0 == strcmp(tmp, "system"))
		state = CPU_STATE_SYSTEM;
	else if (0 == strcmp(tmp, "idle"))
		state = CPU_STATE_IDLE;
	else
		return tvk_fail_invalid_param(result, 2);

	tmp = get_rparam(request, 2);

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "avg1"))
		mode = CPU_MODE_AVG1;
	else if (0 == strcmp(tmp, "avg5"))
		mode = CPU_MODE_AVG5;
	else if (0 == strcmp(tmp, "avg15"))
		mode = CPU_MODE_AVG15;
	else
		return tvk_fail_invalid_param(result, 3);

	return get_cpustat(result, cpu_num, state, mode);
}

int SYSTEM_CPU_LOAD(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *tmp;
	double load[3], value;
	int percpu, mode;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	tmp = get_rparam(request, 0);

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "all"))
		percpu = 0;
	else if (0 == strcmp(tmp, "percpu"))
		percpu = 1;
	else
		return tvk_fail_invalid_param(result, 1);

	tmp = get_rparam(request, 1);

	if (tvk_param_empty(tmp) || 0 == strcmp(tmp, "avg1"))
		mode = 0;
	else if (0 == strcmp(tmp, "avg5"))
		mode = 1;
	else if (0 == strcmp(tmp, "avg15"))
		mode = 2;
	else
		return tvk_fail_invalid_param(result, 2);

	// getloadavg may give fewer averages than asked for without setting errno
	errno = 0;

	if (mode >= getloadavg(load, 3))
		return tvk_fail_msg(result, "Cannot obtain load average: %s", tvk_strerror(errno));

	value = load[mode];

	if (0 != percpu)
	{
		long ncpu = sysconf(_SC_NPROCESSORS_ONLN);

		if (0 >= ncpu)
			return tvk_fail_msg(result, "Cannot obtain number of CPUs.");

		value /= (double)ncpu;
	}

	SET_DBL_RESULT(result, value);

	return SYSINFO_SUCCEED;
}

// The sum of one 64-bit counter of the CPU system information over every CPU
// record that can be read.
static int get_cpu_sysinfo_sum(AGENT_RESULT *result, tvk_uint64_t lx_cpu_sysinfo_t::*counter)
{
	lx_kstat_ctl_t *kc;
	tvk_uint64_t sum = 0;
	int cpu_count = 0;

	if (NULL == (kc = lx_kstat_open()))
		return tvk_fail_msg(result, "Cannot open kernel statistics facility: %s", tvk_strerror(errno));

	// the CPU records from the first on, not the whole chain: the others
	// would be read from their files for nothing, and a record of another
	// module is no lx_cpu_stat_t whatever its name
	for (lx_kstat_t *k = lx_kstat_lookup(kc, "cpu_stat", -1, NULL);
			NULL != k && 0 == strcmp(k->ks_module, "cpu_stat"); k = k->ks_next)
	{
		lx_cpu_stat_t cpu;

		if (-1 == lx_kstat_read(kc, k, &cpu))
			continue;

		// the full 64 bits: a 32-bit counter wraps within days on a busy host
		sum += cpu.cpu_sysinfo.*counter;
		cpu_count++;
	}

	lx_kstat_close(kc);

	if (0 == cpu_count)
		return tvk_fail_msg(result, "Cannot find CPU information.");

	SET_UI64_RESULT(result, sum);

	return SYSINFO_SUCCEED;
}

int SYSTEM_CPU_SWITCHES(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	return get_cpu_sysinfo_sum(result, &lx_cpu_sysinfo_t::pswitch);
}

int SYSTEM_CPU_INTR(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	return get_cpu_sysinfo_sum(result, &lx_cpu_sysinfo_t::intr);
}
