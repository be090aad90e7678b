// The system items through the dispatcher (process), each beside a small
// reader written here in C that takes the same value straight from its
// source, in the same run.  Prints CPU
// microseconds per call (this process's CPU clock) and the ratio of the item
// to its direct read.
//
//     build-bench/bench/bench_sysitems [calls]
//
// vm.memory.size[free] reads a collector record of this process with two
// snapshots, as a listener reads the collector's segment.  The CPU clock adds
// the reaped children's time, so an item that forks is timed with its child.
// net.tcp.listen and net.udp.listen ask for sockets this process opens; the
// interface is lo and the disk the first with a device behind it.
#include "common.h"
#include "cpustat.h"
#include "mutexs.h"
#include "stats.h"
#include "sysinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

double cpu_now_us(void)
{
	struct timespec ts;
	struct rusage children;

	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	getrusage(RUSAGE_CHILDREN, &children);

	return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3 + (double)children.ru_utime.tv_sec * 1e6 +
			(double)children.ru_utime.tv_usec + (double)children.ru_stime.tv_sec * 1e6 +
			(double)children.ru_stime.tv_usec;
}

// what the keys below name, found at the start
char if_name[IF_NAMESIZE] = "lo", disk_name[64], tcp_port[8], udp_port[8];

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

// the numbers of the interface's line of /proc/net/dev: receive bytes,
// packets, errs, drop, fifo, frame, compressed, multicast, then the same
// for transmit with colls in the place of frame
int read_netdev(unsigned long long *v)
{
	char line[512];
	size_t len = strlen(if_name);
	int ret = -1;
	FILE *f = fopen("/proc/net/dev", "r");

	if (NULL == f)
		return -1;

	while (NULL != fgets(line, sizeof(line), f))
	{
		const char *p = line + strspn(line, " ");

		if (0 == strncmp(p, if_name, len) && ':' == p[len])
		{
			if (16 ==
					sscanf(p + len + 1,
							"%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
							&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
							&v[12], &v[13], &v[14], &v[15]))
			{
				ret = 0;
			}
			break;
		}
	}

	fclose(f);

	return ret;
}

unsigned long long direct_if_in(void)
{
	unsigned long long v[16] = {0};

	read_netdev(v);

	return v[0];
}

unsigned long long direct_if_out(void)
{
	unsigned long long v[16] = {0};

	read_netdev(v);

	return v[9];
}

unsigned long long direct_if_total(void)
{
	unsigned long long v[16] = {0};

	read_netdev(v);

	return v[0] + v[8];
}

unsigned long long direct_if_colls(void)
{
	unsigned long long v[16] = {0};

	read_netdev(v);

	return v[13];
}

unsigned long long direct_if_names(void)
{
	char line[512];
	unsigned long long n = 0;
	FILE *f = fopen("/proc/net/dev", "r");

	if (NULL == f)
		return 0;

	while (NULL != fgets(line, sizeof(line), f))
	{
		if (NULL != strchr(line, ':'))
			n++;
	}

	fclose(f);

	return n;
}

// 1 when a line of the file has the state on the local port
unsigned long long read_sockets(const char *file, unsigned int state, unsigned int port)
{
	char line[512];
	unsigned long long found = 0;
	unsigned int local_port, st;
	FILE *f = fopen(file, "r");

	if (NULL == f)
		return 0;

	while (0 == found && NULL != fgets(line, sizeof(line), f))
	{
		if (2 == sscanf(line, " %*u: %*[0-9A-F]:%x %*[0-9A-F]:%*x %x", &local_port, &st) && state == st &&
				port == local_port)
		{
			found = 1;
		}
	}

	fclose(f);

	return found;
}

unsigned long long direct_tcp_listen(void)
{
	unsigned int port = (unsigned int)atoi(tcp_port);

	return read_sockets("/proc/net/tcp", 0x0A, port) || read_sockets("/proc/net/tcp6", 0x0A, port);
}

unsigned long long direct_udp_listen(void)
{
	unsigned int port = (unsigned int)atoi(udp_port);

	return read_sockets("/proc/net/udp", 0x07, port) || read_sockets("/proc/net/udp6", 0x07, port);
}

// field 4 (reads) or 8 (writes) of the disk's /proc/diskstats line
unsigned long long read_diskstats(int writes)
{
	char line[512], name[64];
	unsigned long long r, w, value = 0;
	FILE *f = fopen("/proc/diskstats", "r");

	if (NULL == f)
		return 0;

	while (NULL != fgets(line, sizeof(line), f))
	{
		if (3 == sscanf(line, "%*u %*u %63s %llu %*u %*u %*u %llu", name, &r, &w) && 0 == strcmp(name, disk_name))
		{
			value = 0 != writes ? w : r;
			break;
		}
	}

	fclose(f);

	return value;
}

unsigned long long direct_dev_read(void)
{
	return read_diskstats(0);
}

unsigned long long direct_dev_write(void)
{
	return read_diskstats(1);
}

// every process's stat: the count, or the sum of field 23 (vsize)
unsigned long long scan_proc(int vsize)
{
	char path[300], buf[1024];
	unsigned long long value = 0;
	struct dirent *de;
	DIR *dir = opendir("/proc");

	if (NULL == dir)
		return 0;

	while (NULL != (de = readdir(dir)))
	{
		int fd;
		ssize_t n;

		if ('1' > de->d_name[0] || '9' < de->d_name[0])
			continue;

		snprintf(path, sizeof(path), "/proc/%s/stat", de->d_name);

		if (-1 == (fd = open(path, O_RDONLY)))
			continue;

		n = read(fd, buf, sizeof(buf) - 1);
		close(fd);

		if (0 >= n)
			continue;

		buf[n] = '\0';

		const char *p = strrchr(buf, ')');
		unsigned long long vs;

		if (0 == vsize)
			value++;
		else if (NULL != p &&
				1 ==
						sscanf(p + 2,
								"%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d "
								"%*d %*d %*d %*u %llu",
								&vs))
			value += vs;
	}

	closedir(dir);

	return value;
}

unsigned long long direct_proc_num(void)
{
	return scan_proc(0);
}

unsigned long long direct_proc_mem(void)
{
	return scan_proc(1);
}

// the value a child takes, handed over through a pipe, as a timed item does
unsigned long long in_child(unsigned long long (*work)(void))
{
	unsigned long long value = 0;
	int fds[2];
	pid_t pid;

	if (-1 == pipe2(fds, O_CLOEXEC))
		return 0;

	if (0 == (pid = fork()))
	{
		value = work();
		close(fds[0]);
		_exit(sizeof(value) == write(fds[1], &value, sizeof(value)) ? EXIT_SUCCESS : EXIT_FAILURE);
	}

	close(fds[1]);

	if (0 < pid)
	{
		if (sizeof(value) != read(fds[0], &value, sizeof(value)))
			value = 0;

		waitpid(pid, NULL, 0);
	}

	close(fds[0]);

	return value;
}

unsigned long long statvfs_free(void)
{
	struct statvfs s;

	return 0 == statvfs("/", &s) ? (unsigned long long)s.f_bavail * s.f_frsize : 0;
}

unsigned long long statvfs_ifree(void)
{
	struct statvfs s;

	return 0 == statvfs("/", &s) ? (unsigned long long)s.f_favail : 0;
}

// the mounts, and with statvfs the free bytes of each
unsigned long long read_mounts(int stat)
{
	char buf[4096];
	struct mntent ent;
	unsigned long long value = 0;
	FILE *f = setmntent("/proc/self/mounts", "r");

	if (NULL == f)
		return 0;

	while (NULL != getmntent_r(f, &ent, buf, sizeof(buf)))
	{
		struct statvfs s;

		if (0 == stat)
			value++;
		else if (0 == statvfs(ent.mnt_dir, &s))
			value += (unsigned long long)s.f_bavail * s.f_frsize;
	}

	endmntent(f);

	return value;
}

unsigned long long statvfs_mounts(void)
{
	return read_mounts(1);
}

unsigned long long direct_fs_size(void)
{
	return in_child(statvfs_free);
}

unsigned long long direct_fs_inode(void)
{
	return in_child(statvfs_ifree);
}

unsigned long long direct_fs_get(void)
{
	return in_child(statvfs_mounts);
}

unsigned long long direct_mounts(void)
{
	return read_mounts(0);
}

// a key may hold one %s, which arg fills; slow items run a hundredth of the
// calls
struct item
{
	const char *key;
	unsigned long long (*direct)(void);
	const char *direct_name;
	const char *arg = NULL;
	int slow = 0;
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
		{"net.if.in[%s,bytes]", direct_if_in, "line of /proc/net/dev", if_name},
		{"net.if.out[%s,packets]", direct_if_out, "line of /proc/net/dev", if_name},
		{"net.if.total[%s]", direct_if_total, "line of /proc/net/dev", if_name},
		{"net.if.collisions[%s]", direct_if_colls, "line of /proc/net/dev", if_name},
		{"net.if.discovery", direct_if_names, "/proc/net/dev"},
		{"net.tcp.listen[%s]", direct_tcp_listen, "/proc/net/tcp, tcp6", tcp_port},
		{"net.udp.listen[%s]", direct_udp_listen, "/proc/net/udp, udp6", udp_port},
		{"vfs.dev.read[%s,operations]", direct_dev_read, "line of /proc/diskstats", disk_name},
		{"vfs.dev.write[%s,operations]", direct_dev_write, "line of /proc/diskstats", disk_name},
		{"vfs.fs.discovery", direct_mounts, "/proc/self/mounts"},
		{"proc.num", direct_proc_num, "/proc/*/stat scan", NULL, 1},
		{"proc.mem", direct_proc_mem, "/proc/*/stat scan", NULL, 1},
		{"vfs.fs.size[/,free]", direct_fs_size, "fork, statvfs", NULL, 1},
		{"vfs.fs.inode[/,free]", direct_fs_inode, "fork, statvfs", NULL, 1},
		{"vfs.fs.get", direct_fs_get, "fork, mounts, statvfs", NULL, 1},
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

// a socket of this process on 127.0.0.1 with a port the kernel chooses, its
// port written to port
int open_socket(int type, char *port, size_t size)
{
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);
	int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	if (-1 == fd || 0 != bind(fd, (struct sockaddr *)&addr, sizeof(addr)) ||
			(SOCK_STREAM == type && 0 != listen(fd, 1)) || 0 != getsockname(fd, (struct sockaddr *)&addr, &len))
	{
		fprintf(stderr, "cannot open a socket: %s\n", strerror(errno));
		exit(EXIT_FAILURE);
	}

	snprintf(port, size, "%u", (unsigned int)ntohs(addr.sin_port));

	return fd;
}

// the first disk of /proc/diskstats with a device behind it
void find_disk(void)
{
	char line[512], name[64], path[128];
	FILE *f = fopen("/proc/diskstats", "r");

	while (NULL != f && NULL != fgets(line, sizeof(line), f))
	{
		snprintf(path, sizeof(path), "/sys/block/%s/device", 1 == sscanf(line, "%*u %*u %63s", name) ? name : "");

		if (0 == access(path, F_OK))
		{
			snprintf(disk_name, sizeof(disk_name), "%s", name);
			break;
		}
	}

	if (NULL != f)
		fclose(f);

	if ('\0' == *disk_name)
	{
		fprintf(stderr, "no disk in /proc/diskstats\n");
		exit(EXIT_FAILURE);
	}
}

} // namespace

int main(int argc, char **argv)
{
	int calls = 1 < argc ? atoi(argv[1]) : 20000;

	init_metrics();

	void *mem = fake_collector();
	int tcp_fd = open_socket(SOCK_STREAM, tcp_port, sizeof(tcp_port)),
		udp_fd = open_socket(SOCK_DGRAM, udp_port, sizeof(udp_port));

	find_disk();

	printf("%-30s %12s  %-26s %12s %7s\n", "item", "us/call", "direct read", "us/call", "ratio");

	for (const item &it : items)
	{
		char key[256];
		int n = 0 != it.slow ? calls / 100 + 1 : calls;

		snprintf(key, sizeof(key), it.key, NULL != it.arg ? it.arg : "");

		// warm up, then the item and its direct read one after the other
		time_item(key, n / 10 + 1);
		time_direct(it.direct, n / 10 + 1);

		double t_item = time_item(key, n), t_direct = time_direct(it.direct, n);

		printf("%-30s %12.2f  %-26s %12.2f %7.2f\n", key, t_item, it.direct_name, t_direct, t_item / t_direct);
	}

	close(tcp_fd);
	close(udp_fd);

	tvk_kstat_destroy();
	collector = NULL;
	free(mem);
	free_metrics();

	return 0;
}
