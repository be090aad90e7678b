#ifndef TARVIK_TVKCOMPAT_H
#define TARVIK_TVKCOMPAT_H

// The Linux-backed stand-in for the Solaris interfaces Linux lacks.  Callers
// use it exactly where the Solaris call would stand; the conversion from the
// Linux files lives here.
//
// Kernel statistics (kstat).  A handle holds a chain of records built from
// what /proc offers, in groups in this order (the CPUs in ascending order,
// the devices of a module ordered by name):
//
// module     instance  name           class  type   data           Linux source
// "unix"     0         "vminfo"       "vm"   RAW    lx_vminfo_t    /proc/meminfo
// "unix"     0         "var"          "misc" RAW    lx_var_t       /proc/sys/kernel/pid_max
// "unix"     0         "system_misc"  "misc" NAMED  "boot_time"    "btime" of /proc/stat
// "cpu_stat" N         "cpu_statN"    "misc" RAW    lx_cpu_stat_t  the "cpuN" line of
//                                                                  /proc/stat, /proc/vmstat
// "link"     0         <interface>    "net"  NAMED  see below      the interface's line
//                                                                  of /proc/net/dev
// "block"    <minor>   <device>       see    IO     lx_kstat_io_t  the device's line of
//                                     below                        /proc/diskstats
//
// cpu_stat: one record per online CPU, N being its number.  The counters are
// the 64-bit clock ticks of the line, summed into the four states the kernel
// statistics know:
// LX_CPU_USER   = user + nice
// LX_CPU_KERNEL = system + irq + softirq + steal
// LX_CPU_IDLE   = idle
// LX_CPU_WAIT   = iowait
// (guest time is already part of user on Linux and is not added again; fields
// an older kernel does not print count as 0).
//
// The counters Linux keeps for the whole system only (no per-CPU figure
// exists) are given in full on the lowest-numbered CPU of the reading and as
// 0 on the others, so a sum over the CPU records is the system total:
// cpu_sysinfo.pswitch = "ctxt" of /proc/stat
// cpu_sysinfo.intr = the first number of "intr" of /proc/stat
// cpu_vminfo.swapin and pgswapin = "pswpin" of /proc/vmstat
// cpu_vminfo.swapout and pgswapout = "pswpout" of /proc/vmstat
// All four are 64-bit.  Linux counts no swap operations apart from pages,
// so an operation count equals its page count.  A /proc/vmstat that cannot
// be read, or lacks a line, gives 0 for its counters.
//
// var: of the kernel's tunables only v_proc, the limit of process ids
// (pid_max: every id stands below it).
//
// system_misc: one named value, "boot_time" (unsigned 64-bit), the seconds
// since the epoch of the boot.
//
// vminfo: the kernel's free-memory accumulator.  Every read of the record is
// one kernel update: MemFree of /proc/meminfo, converted to pages of
// sysconf(_SC_PAGESIZE) bytes, is added to `freemem` and `updates` grows by
// one.  The difference of two reads divided by the difference of their update
// counts is therefore the free page count of the later read.  The swap fields
// of the Solaris record are not emulated.
//
// link: one record per interface of /proc/net/dev, named by the interface
// as the file gives it (an interface whose name the record cannot hold is
// left out, not cut; one listed twice counts once).  Its named values, from
// the numbers after the colon (receive: bytes packets errs ...; transmit:
// bytes packets errs drop fifo colls ...):
// rbytes64, ipackets64  UINT64  received bytes and packets
// obytes64, opackets64  UINT64  transmitted bytes and packets
// rbytes, ipackets,     UINT32  the low 32 bits of the four above
// obytes, opackets
// ierrors, oerrors      UINT64  receive and transmit errors ("errs")
// collisions            UINT64  "colls"
// The error and collision counters are given whole, as the file has them.
// A host without /proc/net/dev has no link records.
//
// block: one I/O record per line of /proc/diskstats, named by the device as
// the file gives it (one whose name the record cannot hold is left out, not
// cut), its instance the device's minor number.  From the numbers after the
// name (reads, reads merged, sectors read, ms, writes, writes merged,
// sectors written, ...):
// reads     the reads completed
// nread     the sectors read x 512 (the file counts 512-byte sectors)
// writes    the writes completed
// nwritten  the sectors written x 512
// All four are 64-bit, the operation counts too.  The class tells a whole
// disk from what stands on one: "disk" when /sys/block/<device>/device
// exists, "partition" when /sys/class/block/<device>/partition does, else
// "virtual" (loop, device-mapper, md, zram ...); a "/" of a device name is
// a "!" in /sys.  A host without /proc/diskstats has no block records.
//
// Chain ids.  The chain id of a handle changes whenever the set of records
// changes: the CPUs listed in /proc/stat, the interfaces listed in
// /proc/net/dev or the devices of /proc/diskstats (with their classes).
// lx_kstat_read returns the id of the set it just saw (a CPU's read sees
// the CPUs, an interface's the interfaces, a disk's the disks and the
// classes that were given out), so a caller
// holding an older id knows to call lx_kstat_chain_update, which rebuilds
// the chain.  Records that stayed keep their address across an update;
// records of CPUs or devices that went away are freed by it.  A record
// is looked up by its module, instance and name only: no text a caller
// passes is ever made into a path.
//
// Groups on first use.  A handle reads a group's file the first time the
// group is used, and the chain lists the group as that reading does (this
// first view is no change of the chain id): lx_kstat_lookup builds the
// groups that can hold a match, in chain order, up to the first match;
// taking the head kc->kc_chain, as every walk does, builds them all, every
// disk classed.  A disk's class costs one or two stat calls in /sys, so a
// lookup classes only the record it returns; a record reached from one by
// ks_next may still show an empty class, which the head fills in.
//
// Root prefix.  Every /proc and /sys path of the layer is read below the
// prefix set with lx_compat_set_root (none by default).  It exists for the
// unit tests' fixture trees only; nothing from configuration or the network
// may set it.  A handle keeps the prefix it was opened with.
//
// Processes (the /proc psinfo and usage files).  lx_psinfo_read and
// lx_usage_read fill the records the Solaris files hold from the Linux files
// of one process:
//
// psinfo field  Linux source
// pr_pid        the pid asked for
// pr_fname      /proc/<pid>/stat: the text between the first "(" and the
//               last ")" (the kernel's short name; cut to 15 characters)
// pr_uid        /proc/<pid>/status: the first (real) id of "Uid:"
// pr_psargs     /proc/<pid>/cmdline: its first 79 bytes, the NULs that end
//               it dropped and the others turned into blanks; empty when
//               the file is empty or cannot be read
// pr_size       /proc/<pid>/stat field 23 (vsize, bytes) / 1024: KiB
// pr_rssize     /proc/<pid>/status: "VmRSS:" in KiB, 0 without one (the
//               rss of stat is a per-CPU estimate that lags it)
// pr_pctmem     pr_rssize x 0x8000 / MemTotal of /proc/meminfo (0x8000 is
//               100 %); MemTotal is read again at most once a second
// pr_start      btime of /proc/stat + stat field 22 (starttime, clock ticks)
//               / sysconf(_SC_CLK_TCK); btime is read once by each reading
//               process (and root prefix), so the start time it sees of a
//               process never moves while the clock is slewed or set
// pr_sname      stat field 3 as the state letter of the Solaris kernel:
//               R -> 'R'; S, D and I -> 'S'; Z -> 'Z'; T and t -> 'T';
//               any other letter stays as it is
// pr_zoneid     0: Linux has only the global zone
//
// prusage: pr_utime and pr_stime from /proc/<pid>/stat fields 14 and 15
// (clock ticks), as seconds and nanoseconds of sysconf(_SC_CLK_TCK) ticks.
//
// The callers list processes and read their command lines from
// "<root>/proc" themselves (lx_compat_path): Linux has both as Solaris does.
//
// Implemented in src/libs/tvkcompat/: kstat.cpp, proc.cpp.

#include "tvktypes.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

// the root prefix: null or "" means the real root
void lx_compat_set_root(const char *root);
const char *lx_compat_root(void);

// "<root><path>" into buf; the length it needed, as snprintf
size_t lx_compat_path(char *buf, size_t size, const char *path);

#define LX_KSTAT_STRLEN 31

typedef int lx_kid_t;

// record types
#define LX_KSTAT_TYPE_RAW 0
#define LX_KSTAT_TYPE_NAMED 1
#define LX_KSTAT_TYPE_IO 3

// value types of named records
#define LX_KSTAT_DATA_CHAR 0
#define LX_KSTAT_DATA_INT32 1
#define LX_KSTAT_DATA_UINT32 2
#define LX_KSTAT_DATA_INT64 3
#define LX_KSTAT_DATA_UINT64 4

// one value of a named record
typedef struct
{
	char name[LX_KSTAT_STRLEN];
	unsigned char data_type; // LX_KSTAT_DATA_*
	union
	{
		char c[16];
		int32_t i32;
		uint32_t ui32;
		int64_t i64;
		uint64_t ui64;
	} value;
} lx_kstat_named_t;

typedef struct lx_kstat
{
	char ks_module[LX_KSTAT_STRLEN];
	int ks_instance;
	char ks_name[LX_KSTAT_STRLEN];
	char ks_class[LX_KSTAT_STRLEN];
	unsigned char ks_type; // LX_KSTAT_TYPE_*
	void *ks_data; // the last read: raw data, or ks_ndata lx_kstat_named_t
	size_t ks_data_size;
	unsigned int ks_ndata;
	struct lx_kstat *ks_next;
} lx_kstat_t;

struct lx_kstat_priv;
struct lx_kstat_ctl;

// The first record of the handle's chain, every record of it there and
// classed; see lx_kstat_ctl_t.
lx_kstat_t *lx_kstat_chain_head(struct lx_kstat_ctl *kc);

typedef struct lx_kstat_ctl
{
	lx_kid_t kc_chain_id;

	// The chain's head stands for a plain pointer: taking it, as a walk
	// does (for (ksp = kc->kc_chain; ...)), brings in every record first,
	// so a walk sees the whole chain though an open reads none of the files
	// and a lookup only the one its records come from.
	struct lx_kstat_head
	{
		lx_kstat_t *first;
		struct lx_kstat_ctl *kc;

		operator lx_kstat_t *() const
		{
			return lx_kstat_chain_head(kc);
		}
	} kc_chain;

	struct lx_kstat_priv *kc_priv;
} lx_kstat_ctl_t;

// CPU states of cpu_stat records
#define LX_CPU_IDLE 0
#define LX_CPU_USER 1
#define LX_CPU_KERNEL 2
#define LX_CPU_WAIT 3
#define LX_CPU_STATES 4

typedef struct
{
	tvk_uint64_t cpu[LX_CPU_STATES]; // clock ticks by LX_CPU_*
	tvk_uint64_t pswitch; // context switches (system total, see above)
	tvk_uint64_t intr; // interrupts (system total)
} lx_cpu_sysinfo_t;

typedef struct
{
	tvk_uint64_t swapin; // swap-ins (system total): pages swapped in
	tvk_uint64_t swapout; // swap-outs (system total): pages swapped out
	tvk_uint64_t pgswapin; // pages swapped in (system total)
	tvk_uint64_t pgswapout; // pages swapped out (system total)
} lx_cpu_vminfo_t;

// data of a "cpu_stat" record
typedef struct
{
	lx_cpu_sysinfo_t cpu_sysinfo;
	lx_cpu_vminfo_t cpu_vminfo;
} lx_cpu_stat_t;

// data of the "unix" "vminfo" record
typedef struct
{
	tvk_uint64_t freemem; // free pages, summed once per update
	tvk_uint64_t updates; // number of updates
} lx_vminfo_t;

// data of the "unix" "var" record
typedef struct
{
	int v_proc; // maximum number of processes
} lx_var_t;

// the named values of the "unix" "system_misc" record
#define LX_SYSTEM_MISC_NDATA 1

// the named values of a "link" record
#define LX_LINK_NDATA 11

// data of a "block" record
typedef struct
{
	tvk_uint64_t nread; // bytes read
	tvk_uint64_t nwritten; // bytes written
	tvk_uint64_t reads; // read operations
	tvk_uint64_t writes; // write operations
} lx_kstat_io_t;

// Opens a handle with the "unix" records; the other groups wait for their
// first use.  Null with errno set when /proc/stat cannot be read (checked,
// not read).
lx_kstat_ctl_t *lx_kstat_open(void);

// Frees the handle and all its records; 0.
int lx_kstat_close(lx_kstat_ctl_t *kc);

// Re-reads /proc/stat, /proc/net/dev and /proc/diskstats (every disk
// classed), builds the groups not built yet and rebuilds the
// chain when the set of CPUs, interfaces or disks changed: the new chain id,
// 0 when nothing changed, -1 with errno when /proc/stat cannot be read (the
// chain then stays as it was).  When only /proc/net/dev or /proc/diskstats
// cannot be read, its records stay.
lx_kid_t lx_kstat_chain_update(lx_kstat_ctl_t *kc);

// The first record of the chain that matches: a null module or name and an
// instance of -1 match any.  Null with errno ENOENT when none does.  Builds
// only the groups that can hold a match (see "Groups on first use").
lx_kstat_t *lx_kstat_lookup(lx_kstat_ctl_t *kc, const char *module, int instance, const char *name);

// Takes a fresh reading of the record into its ks_data and, when buf is not
// null, into buf (ks_data_size bytes).  cpu_stat and system_misc read
// /proc/stat, at most once for a round in which each of these records is
// read once; the reading that built the group serves the first round, the
// one of lx_kstat_chain_update none.  The lowest CPU's read reads /proc/vmstat as
// well; vminfo reads /proc/meminfo and adds one update; var reads
// /proc/sys/kernel/pid_max; link and block read /proc/net/dev and
// /proc/diskstats in rounds the same way as cpu_stat.  The
// chain id of the set seen, or -1 with errno: ENXIO when the record's CPU or
// device is no longer listed, the error of the file otherwise.
lx_kid_t lx_kstat_read(lx_kstat_ctl_t *kc, lx_kstat_t *ksp, void *buf);

// The value called name of a named record; null with errno ENOENT when there
// is none or the record is not a named one.
void *lx_kstat_data_lookup(lx_kstat_t *ksp, const char *name);

// Listening ports (what netstat lists), from /proc/net/tcp and tcp6 or
// /proc/net/udp and udp6, read at every call below the root prefix: a TCP
// socket listens in state 0A (LISTEN), a UDP one in state 07, the unbound
// and unconnected sockets netstat shows as "Idle".  The port is the one of
// the local address, compared as a number.
#define LX_NET_TCP 0
#define LX_NET_UDP 1

// 1 when a socket of the protocol listens on port over IPv4 or IPv6, 0 when
// none does; -1 with errno when a file cannot be read (a host without IPv6
// has no tcp6 or udp6 file, and so no IPv6 listeners).  Lines that are not
// socket lines are passed over.
//
// Implemented in src/libs/tvkcompat/net.cpp.
int lx_net_listening(int protocol, unsigned short port);

// The mount table (/etc/mnttab): the lines of /proc/self/mounts below the
// root prefix, read with getmntent_r, which decodes the kernel's octal
// escapes (\040 for a blank, \011, \012, \134) in every field.  An entry's
// texts stay valid until the next lx_getmntent or lx_mnttab_close of the
// same table.
//
// Implemented in src/libs/tvkcompat/mnttab.cpp.
typedef struct lx_mnttab_file lx_mnttab_file_t;

typedef struct
{
	char *mnt_special; // the mounted device or source
	char *mnt_mountp; // the mount point
	char *mnt_fstype; // the file-system type
	char *mnt_mntopts; // the mount options
} lx_mnttab_t;

// null with errno when the table cannot be opened
lx_mnttab_file_t *lx_mnttab_open(void);

// 0 with the next entry in mp, -1 at the end of the table
int lx_getmntent(lx_mnttab_file_t *mf, lx_mnttab_t *mp);

int lx_mnttab_close(lx_mnttab_file_t *mf);

// Swap devices (swapctl) from /proc/swaps, read at every call below the
// root prefix.  A device's pages and free pages are its Size and Size - Used
// (KiB) in pages of sysconf(_SC_PAGESIZE) bytes; its flags are always 0,
// since Linux lists no device that is being removed; its path is the
// Filename column with the kernel's octal escapes (\040 for a blank ...)
// decoded, or empty when it would not fit in PATH_MAX bytes (left out, not
// cut; the sizes stay).  A Used above the Size counts as the Size.
// ste_start is 0, ste_length the size in 512-byte blocks.
#define LX_SC_LIST 2
#define LX_SC_GETNSWP 4

// ste_flags bits
#define LX_ST_INDEL 0x01 // being deleted
#define LX_ST_DOINGDEL 0x02 // deletion in progress

typedef struct
{
	char *ste_path; // the caller's buffer of PATH_MAX bytes, or null
	tvk_int64_t ste_start;
	tvk_int64_t ste_length;
	long ste_pages;
	long ste_free;
	int ste_flags;
} lx_swapent_t;

typedef struct
{
	int swt_n; // entries of swt_ent
	lx_swapent_t swt_ent[1]; // allocated for swt_n entries
} lx_swaptbl_t;

// LX_SC_GETNSWP (arg unused): the number of swap devices.  LX_SC_LIST (arg
// an lx_swaptbl_t*): fills the entries and returns their number; -1 with
// ENOMEM when there are more devices than swt_n.  -1 with errno when
// /proc/swaps cannot be read, EINVAL for another command.
int lx_swapctl(int cmd, void *arg);

// Zones.  Linux has none: every process is in the global zone 0.
typedef int lx_zoneid_t;

#define LX_GLOBAL_ZONEID 0

lx_zoneid_t lx_getzoneid(void);

// The unit tests' stand-in for a non-global zone: the id lx_getzoneid gives
// from now on.  Like the root prefix, nothing from configuration or the
// network may set it.
void lx_compat_set_zoneid(lx_zoneid_t zoneid);

// ---- processes ----

typedef struct
{
	time_t tv_sec;
	long tv_nsec;
} lx_timestruc_t;

#define LX_PRFNSZ 16 // pr_fname: 15 characters and the NUL
#define LX_PRARGSZ 80 // pr_psargs: 79 characters and the NUL

// the psinfo record of one process
typedef struct
{
	pid_t pr_pid;
	uid_t pr_uid; // real user id
	size_t pr_size; // size of the process image, KiB
	size_t pr_rssize; // resident set size, KiB
	unsigned short pr_pctmem; // share of memory, 0x8000 = 100 %
	lx_timestruc_t pr_start; // start time, since the epoch
	char pr_sname; // state: 'R', 'S', 'Z', 'T', ...
	lx_zoneid_t pr_zoneid;
	char pr_fname[LX_PRFNSZ];
	char pr_psargs[LX_PRARGSZ];
} lx_psinfo_t;

// the usage record of one process
typedef struct
{
	lx_timestruc_t pr_utime; // user CPU time
	lx_timestruc_t pr_stime; // system CPU time
} lx_prusage_t;

// 0, or -1 with errno (ENOENT, ESRCH ... once the process is gone; EIO for a
// file that does not read as expected)
int lx_psinfo_read(pid_t pid, lx_psinfo_t *psinfo);

// The parts of a psinfo record beyond those of /proc/<pid>/stat (pr_pid,
// pr_fname, pr_size, pr_start, pr_sname, pr_zoneid), for a caller that
// needs fewer files read than lx_psinfo_read reads; a part not asked for
// stays 0.
#define LX_PSINFO_STATUS 0x01 // pr_uid, pr_rssize, pr_pctmem
#define LX_PSINFO_PSARGS 0x02 // pr_psargs
int lx_psinfo_read_parts(pid_t pid, unsigned int parts, lx_psinfo_t *psinfo);
int lx_usage_read(pid_t pid, lx_prusage_t *usage);

#endif
