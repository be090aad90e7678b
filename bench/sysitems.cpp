// The system items through the dispatcher (process), each beside a small
// reader written here in C that takes the same value straight from its
// source, in the same run.  Prints CPU
// microseconds per call (this process's CPU clock) and the ratio of the item
// to its direct read.
//
//     build-bench/bench/bench_sysitems [calls]
//
// vm.memory.size[free] reads a collector record of this process with two
// snapshots, as a listener reads the collector's segment.
#include "common.h"
#include "cpustat.h"
#include "mutexs.h"
#include "stats.h"
#include "sysinfo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

double cpu_now_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);

	return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// ---- direct readers: the value from its source, nothing else ----

// the first number after the line named name in the file
unsigned long long read_line_number(const char *file, const char *name)
{
	char line[4096];
	size_t len = strlen(name);
	unsigned long long value = 0;
	FILE *f = fopen(file, "r");

	if (NULL == f)
		return 0;

	while (NULL != fgets(line, sizeof(line), f))
	{
		if (0 == strncmp(line, name, len) && ' ' == line[len])
		{
			value = strtoull(line + len + 1, NULL, 10);
			break;
		}

		// skip the rest of a line longer than the buffer (the "intr" line)
		while (NULL == strchr(line, '\n') && NULL != fgets(line, sizeof(line), f))
			;
	}

	fclose(f);

	return value;
}

unsigned long long direct_ctxt(void)
{
	return read_line_number("/proc/stat", "ctxt");
}

unsigned long long direct_intr(void)
{
	return read_line_number("/proc/stat", "intr");
}

unsigned long long direct_btime(void)
{
	return read_line_number("/proc/stat", "btime");
}

unsigned long long direct_pswpin(void)
{
	return read_line_number("/proc/vmstat", "pswpin");
}

unsigned long long direct_loadavg(void)
{
	double load[3];

	return (unsigned long long)getloadavg(load, 3);
}

unsigned long long direct_load_percpu(void)
{
	double load[3];

	return (unsigned long long)(getloadavg(load, 3) * 100 / sysconf(_SC_NPROCESSORS_ONLN));
}

unsigned long long direct_ncpu(void)
{
	return (unsigned long long)sysconf(_SC_NPROCESSORS_ONLN);
}

unsigned long long direct_phys(void)
{
	return (unsigned long long)sysconf(_SC_PHYS_PAGES) * (unsigned long long)sysconf(_SC_PAGESIZE);
}

unsigned long long direct_uname(void)
{
	struct utsname name;

	return (unsigned long long)uname(&name);
}

unsigned long long direct_pid_max(void)
{
	unsigned long long value = 0;
	FILE *f = fopen("/proc/sys/kernel/pid_max", "r");

	if (NULL != f)
	{
		if (1 != fscanf(f, "%llu", &value))
			value = 0;

		fclose(f);
	}

	return value;
}

unsigned long long direct_swaps(void)
{
	char line[4096];
	unsigned long long free_kib = 0, size, used;
	FILE *f = fopen("/proc/swaps", "r");

	if (NULL == f)
		return 0;

	while (NULL != fgets(line, sizeof(line), f))
	{
		if (2 == sscanf(line, "%*s %*s %llu %llu", &size, &used))
			free_kib += size - used;
	}

	fclose(f);

	return free_kib;
}

unsigned long long direct_memfree(void)
{
	char line[256];
	unsigned long long kib = 0;
	FILE *f = fopen("/proc/meminfo", "r");

	if (NULL == f)
		return 0;

	while (NULL != fgets(line, sizeof(line), f))
	{
		if (1 == sscanf(line, "MemFree: %llu", &kib))
			break;
	}

	fclose(f);

	return kib;
}

struct item
{
	const char *key;
	unsigned long long (*direct)(void);
	const char *direct_name;
};

const item items[] = {
		{"system.cpu.load[all,avg1]", direct_loadavg, "getloadavg"},
		{"system.cpu.load[percpu,avg5]", direct_load_percpu, "getloadavg, sysconf"},
		{"system.cpu.num", direct_ncpu, "sysconf"},
		{"system.cpu.switches", direct_ctxt, "ctxt of /proc/stat"},
		{"system.cpu.intr", direct_intr, "intr of /proc/stat"},
		{"system.swap.in", direct_pswpin, "pswpin of /proc/vmstat"},
		{"system.swap.out[all,pages]", direct_pswpin, "pswpin of /proc/vmstat"},
		{"system.swap.size[all,free]", direct_swaps, "/proc/swaps"},
		{"kernel.maxproc", direct_pid_max, "pid_max"},
		{"vm.memory.size[total]", direct_phys, "sysconf"},
		{"vm.memory.size[free]", direct_memfree, "MemFree of /proc/meminfo"},
		{"system.uptime", direct_btime, "btime of /proc/stat"},
		{"system.boottime", direct_btime, "btime of /proc/stat"},
		{"system.uname", direct_uname, "uname"},
		{"system.sw.arch", direct_uname, "uname"},
		{"system.hostname", direct_uname, "uname"},
};

double time_item(const char *key, int calls)
{
	double start = cpu_now_us();

	for (int i = 0; i < calls; i++)
	{
		AGENT_RESULT result;

		init_result(&result);

		if (SUCCEED != process(key, 0, &result))
		{
			fprintf(stderr, "%s: %s\n", key, 0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "failed");
			exit(EXIT_FAILURE);
		}

		free_result(&result);
	}

	return (cpu_now_us() - start) / calls;
}

double time_direct(unsigned long long (*direct)(void), int calls)
{
	volatile unsigned long long sink = 0;
	double start = cpu_now_us();

	for (int i = 0; i < calls; i++)
		sink = sink + direct();

	return (cpu_now_us() - start) / calls;
}

// a collector record of this process with two free-memory snapshots
void *fake_collector(void)
{
	char *error = NULL;
	void *mem = calloc(1, sizeof(TVK_COLLECTOR_DATA) + 2 * sizeof(TVK_SINGLE_CPU_STAT_DATA));

	collector = static_cast<TVK_COLLECTOR_DATA *>(mem);

	if (SUCCEED != tvk_locks_create(&error) || SUCCEED != tvk_kstat_init(&collector->kstat, &error))
	{
		fprintf(stderr, "cannot prepare the collector record: %s\n", TVK_NULL2EMPTY_STR(error));
		exit(EXIT_FAILURE);
	}

	tvk_kstat_collect(&collector->kstat);
	tvk_kstat_collect(&collector->kstat);

	return mem;
}

} // namespace

int main(int argc, char **argv)
{
	int calls = 1 < argc ? atoi(argv[1]) : 20000;

	init_metrics();

	void *mem = fake_collector();

	printf("%-30s %12s  %-26s %12s %7s\n", "item", "us/call", "direct read", "us/call", "ratio");

	for (const item &it : items)
	{
		// warm up, then the item and its direct read one after the other
		time_item(it.key, calls / 10 + 1);
		time_direct(it.direct, calls / 10 + 1);

		double t_item = time_item(it.key, calls), t_direct = time_direct(it.direct, calls);

		printf("%-30s %12.2f  %-26s %12.2f %7.2f\n", it.key, t_item, it.direct_name, t_direct, t_item / t_direct);
	}

	tvk_kstat_destroy();
	collector = NULL;
	free(mem);
	free_metrics();

	return 0;
}
