// The item key tables of the platform's own items, and what their handlers
// share.
#include "common.h"
#include "localitems.h"
#include "log.h"
#include "procstat.h"
#include "sysinfo.h"
#include "sysinfo_platform.h"

// one row a line, in the order -p prints them
// clang-format off
TVK_METRIC parameters_specific[] = {
		{"kernel.maxproc", 0, KERNEL_MAXPROC, NULL},
		{"vfs.fs.size", METRIC_FLAG_PARAMS, VFS_FS_SIZE, "/,free"},
		{"vfs.fs.inode", METRIC_FLAG_PARAMS, VFS_FS_INODE, "/,free"},
		{"vfs.fs.discovery", 0, VFS_FS_DISCOVERY, NULL},
		{"vfs.fs.get", 0, VFS_FS_GET, NULL},
		{"vfs.dev.read", METRIC_FLAG_PARAMS, VFS_DEV_READ, "sd0,operations"},
		{"vfs.dev.write", METRIC_FLAG_PARAMS, VFS_DEV_WRITE, "sd0,operations"},
		{"net.tcp.listen", METRIC_FLAG_PARAMS, NET_TCP_LISTEN, "80"},
		{"net.udp.listen", METRIC_FLAG_PARAMS, NET_UDP_LISTEN, "68"},
		{"net.if.in", METRIC_FLAG_PARAMS, NET_IF_IN, "hme0,bytes"},
		{"net.if.out", METRIC_FLAG_PARAMS, NET_IF_OUT, "hme0,bytes"},
		{"net.if.total", METRIC_FLAG_PARAMS, NET_IF_TOTAL, "hme0,bytes"},
		{"net.if.collisions", METRIC_FLAG_PARAMS, NET_IF_COLLISIONS, "hme0"},
		{"net.if.discovery", 0, NET_IF_DISCOVERY, NULL},
		{"vm.memory.size", METRIC_FLAG_PARAMS, VM_MEMORY_SIZE, "free"},
		{"proc.cpu.util", METRIC_FLAG_PARAMS, PROC_CPU_UTIL, "inetd"},
		{"proc.num", METRIC_FLAG_PARAMS, PROC_NUM, "inetd"},
		{"proc.mem", METRIC_FLAG_PARAMS, PROC_MEM, "inetd"},
		{"system.cpu.switches", 0, SYSTEM_CPU_SWITCHES, NULL},
		{"system.cpu.intr", 0, SYSTEM_CPU_INTR, NULL},
		{"system.cpu.util", METRIC_FLAG_PARAMS, SYSTEM_CPU_UTIL, "all,idle"},
		{"system.cpu.load", METRIC_FLAG_PARAMS, SYSTEM_CPU_LOAD, "all,avg1"},
		{"system.cpu.num", METRIC_FLAG_PARAMS, SYSTEM_CPU_NUM, "online"},
		{"system.cpu.discovery", 0, SYSTEM_CPU_DISCOVERY, NULL},
		{"system.uname", 0, SYSTEM_UNAME, NULL},
		{"system.swap.size", METRIC_FLAG_PARAMS, SYSTEM_SWAP_SIZE, "all,free"},
		{"system.swap.in", METRIC_FLAG_PARAMS, SYSTEM_SWAP_IN, "all"},
		{"system.swap.out", METRIC_FLAG_PARAMS, SYSTEM_SWAP_OUT, "all,count"},
		{"system.uptime", 0, SYSTEM_UPTIME, NULL},
		{"system.boottime", 0, SYSTEM_BOOTTIME, NULL},
		{"system.sw.arch", 0, SYSTEM_SW_ARCH, NULL},
		{NULL, 0, NULL, NULL}};
// clang-format on

TVK_METRIC parameter_hostname = {"system.hostname", METRIC_FLAG_PARAMS, SYSTEM_HOSTNAME, NULL};

// Widens a named kernel statistics value to the unsigned 64 bits an item result holds, reading the
// member of value that data_type names. get_kstat_named_fields calls it for each interface field
// it finds, while the record's handle is still open.
tvk_uint64_t get_kstat_numeric_value(const lx_kstat_named_t *kn)
{
	switch (kn->data_type)
	{
		case LX_KSTAT_DATA_INT32:
			// A negative value wraps modulo 2^64: -1 becomes 18446744073709551615, not 4294967295,
			// just as a 64-bit -1 does below.
			return (tvk_uint64_t)(tvk_int64_t)kn->value.i32;
		case LX_KSTAT_DATA_UINT32:
			// Widening keeps the number as it is, so a 32-bit counter still starts again from 0
			// after 4294967295.
			return kn->value.ui32;
		case LX_KSTAT_DATA_INT64:
			return (tvk_uint64_t)kn->value.i64;
		case LX_KSTAT_DATA_UINT64:
			return kn->value.ui64;
		// The caller gets no status, so a value of any other type looks like a counter that reads
		// 0. In net_if_item such a 0 from a 64-bit field selects the 32-bit one, if the mode has
		// it; NET_IF_COLLISIONS would report the 0 itself.
		default:
			THIS_SHOULD_NEVER_HAPPEN;
			return 0;
	}
}
