// Kernel statistics over /proc: the CPU and free-memory records the agent
// samples and the network interface and disk counters, under the interface
// the kernel statistics facility gives.  The root prefix of the whole layer lives here
// too.
//
// A chain is built group by group (the "unix" records, the CPUs, the
// interfaces, the disks), each from its own file on first use: most callers
// open a handle for one value, and reading every file (and classing every
// disk in /sys) for it cost many times the value's own reading.
#include "common.h"
#include "tvkcompat.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- root prefix ----

static char *compat_root = NULL;

void lx_compat_set_root(const char *root)
{
	tvk_free(compat_root);

	if (NULL != root && '\0' != *root)
		compat_root = tvk_strdup(compat_root, root);
}

const char *lx_compat_root(void)
{
	return NULL != compat_root ? compat_root : "";
}

size_t lx_compat_path(char *buf, size_t size, const char *path)
{
	int n = snprintf(buf, size, "%s%s", lx_compat_root(), path);

	return 0 > n ? 0 : (size_t)n;
}

// ---- kernel statistics ----

namespace
{

// one "cpuN" line of /proc/stat, in the record's units
struct cpu_line
{
	int instance;
	tvk_uint64_t cpu[LX_CPU_STATES];
};

// the system-wide lines of /proc/stat
struct stat_totals
{
	tvk_uint64_t ctxt; // "ctxt"
	tvk_uint64_t intr; // first number of "intr"
	tvk_uint64_t btime; // "btime"
	int has_btime;
};

// one line of a file that lists devices: an interface of /proc/net/dev or
// a disk of /proc/diskstats
struct dev_line
{
	char name[LX_KSTAT_STRLEN];
	char ks_class[LX_KSTAT_STRLEN];
	int instance;
	tvk_uint64_t value[LX_LINK_NDATA]; // by LINK_VALUES, or nread, nwritten, reads, writes
};

// the last good reading of such a file, ordered by name
struct dev_list
{
	dev_line *line;
	int num;
	int matches; // it lists exactly the devices of the chain
	unsigned int gen;
};

// a chain record with the state the layer keeps beside it
struct kstat_rec
{
	lx_kstat_t ks; // first, so a record's address is its lx_kstat_t's
	unsigned int served_gen; // snapshot of its source its last read used
	union
	{
		lx_cpu_stat_t cpu;
		lx_vminfo_t vm;
		lx_var_t var;
		lx_kstat_named_t misc[LX_SYSTEM_MISC_NDATA];
		lx_kstat_named_t link[LX_LINK_NDATA];
		lx_kstat_io_t io;
	} data;
};

// the named values of a "link" record: name, type, and the field of the
// interface's /proc/net/dev line it comes from (0-based, after the colon)
struct link_value
{
	const char *name;
	unsigned char data_type;
	int field;
};

const link_value LINK_VALUES[LX_LINK_NDATA] = {
		{"rbytes64", LX_KSTAT_DATA_UINT64, 0},
		{"ipackets64", LX_KSTAT_DATA_UINT64, 1},
		{"obytes64", LX_KSTAT_DATA_UINT64, 8},
		{"opackets64", LX_KSTAT_DATA_UINT64, 9},
		{"rbytes", LX_KSTAT_DATA_UINT32, 0},
		{"ipackets", LX_KSTAT_DATA_UINT32, 1},
		{"obytes", LX_KSTAT_DATA_UINT32, 8},
		{"opackets", LX_KSTAT_DATA_UINT32, 9},
		{"ierrors", LX_KSTAT_DATA_UINT64, 2},
		{"oerrors", LX_KSTAT_DATA_UINT64, 10},
		{"collisions", LX_KSTAT_DATA_UINT64, 13},
};

// numbers of an interface line: 8 received, 8 transmitted
const int NET_DEV_FIELDS = 16;

// numbers of a disk line after its name
const int DISKSTATS_FIELDS = 7;

// a sector of /proc/diskstats, whatever the device's own sector size
const tvk_uint64_t DISKSTATS_SECTOR = 512;

const char MODULE_CPU[] = "cpu_stat";
const char MODULE_UNIX[] = "unix";
const char NAME_VMINFO[] = "vminfo";
const char NAME_VAR[] = "var";
const char NAME_SYSTEM_MISC[] = "system_misc";

// the records of module "unix", instance 0, at the head of every chain in
// this order
struct unix_record
{
	const char *name;
	const char *ks_class;
	unsigned char type;
	size_t data_size;
};

const unix_record UNIX_RECORDS[] = {
		{NAME_VMINFO, "vm", LX_KSTAT_TYPE_RAW, sizeof(lx_vminfo_t)},
		{NAME_VAR, "misc", LX_KSTAT_TYPE_RAW, sizeof(lx_var_t)},
		{NAME_SYSTEM_MISC, "misc", LX_KSTAT_TYPE_NAMED, sizeof(lx_kstat_named_t) * LX_SYSTEM_MISC_NDATA},
};

bool is_cpu_record(const lx_kstat_t *ksp)
{
	return 0 == strcmp(ksp->ks_module, MODULE_CPU);
}

bool is_unix_record(const lx_kstat_t *ksp, const char *name)
{
	return 0 == strcmp(ksp->ks_module, MODULE_UNIX) && 0 == strcmp(ksp->ks_name, name);
}

bool is_vminfo_record(const lx_kstat_t *ksp)
{
	return is_unix_record(ksp, NAME_VMINFO);
}

int dev_line_compare(const void *d1, const void *d2)
{
	return strcmp(static_cast<const dev_line *>(d1)->name, static_cast<const dev_line *>(d2)->name);
}

// the files that list devices, in the order of their records in the chain
enum
{
	DEV_LINK,
	DEV_DISK,
	DEV_LISTS
};

// the groups of records in chain order, each built from one source; the
// device lists' groups follow the CPUs' in the order of the lists
enum
{
	GROUP_UNIX,
	GROUP_CPU,
	GROUP_DEV,
	GROUPS = GROUP_DEV + DEV_LISTS
};

// how a reading of /proc/diskstats classes its devices (a class costs one
// or two stat calls in /sys)
enum
{
	CLASS_NONE, // not at all: a lookup classes what it returns
	CLASS_KNOWN, // those whose records were classed, to see them change
	CLASS_ALL
};

int cpu_line_compare(const void *d1, const void *d2)
{
	int i1 = static_cast<const cpu_line *>(d1)->instance, i2 = static_cast<const cpu_line *>(d2)->instance;

	return i1 < i2 ? -1 : (i1 > i2 ? 1 : 0);
}

} // namespace

struct lx_kstat_priv
{
	char *root;
	cpu_line *snap; // the last /proc/stat reading, ordered by CPU number
	int snap_num;
	int snap_alloc;
	int snap_valid;
	int snap_matches; // the snapshot lists exactly the CPUs of the chain
	unsigned int snap_gen;
	stat_totals totals; // the system-wide lines of the same reading
	dev_list dev[DEV_LISTS]; // interfaces and disks
	int built[GROUPS]; // the group's records are in the chain
};

static void path_of(const lx_kstat_priv *priv, char *buf, size_t size, const char *path)
{
	snprintf(buf, size, "%s%s", priv->root, path);
}

// Parses "cpuN user nice system idle [iowait [irq [softirq [steal ...]]]]";
// false for the "cpu" total line and anything malformed.
static bool parse_cpu_line(const char *line, cpu_line *out)
{
	const char *p = line + 3;
	char *end;
	tvk_uint64_t f[8] = {0};
	int n = 0;

	if (0 != strncmp(line, "cpu", 3) || '0' > *p || '9' < *p)
		return false;

	errno = 0;
	long instance = strtol(p, &end, 10);

	if (0 != errno || INT_MAX < instance || (' ' != *end && '\t' != *end))
		return false;

	for (p = end; n < (int)ARRSIZE(f); n++)
	{
		while (' ' == *p || '\t' == *p)
			p++;

		if ('0' > *p || '9' < *p)
			break;

		errno = 0;
		f[n] = strtoull(p, &end, 10);

		if (0 != errno)
			return false;

		p = end;
	}

	// user, nice, system and idle are printed by every kernel
	if (4 > n)
		return false;

	out->instance = (int)instance;
	out->cpu[LX_CPU_USER] = f[0] + f[1];
	out->cpu[LX_CPU_KERNEL] = f[2] + f[5] + f[6] + f[7];
	out->cpu[LX_CPU_IDLE] = f[3];
	out->cpu[LX_CPU_WAIT] = f[4];

	return true;
}

// the decimal number text starts with; false when there is none
static bool first_number(const char *text, tvk_uint64_t *value)
{
	char *end;

	errno = 0;
	*value = strtoull(text, &end, 10);

	return 0 == errno && end != text && '-' != *text;
}

// One system-wide line of /proc/stat into the totals; 1 once "btime", the
// last line of interest, was seen.
static int parse_totals_line(const char *line, stat_totals *totals)
{
	tvk_uint64_t value;

	if (0 == strncmp(line, "ctxt ", 5))
	{
		if (first_number(line + 5, &value))
			totals->ctxt = value;
	}
	else if (0 == strncmp(line, "intr ", 5))
	{
		if (first_number(line + 5, &value))
			totals->intr = value;
	}
	else if (0 == strncmp(line, "btime ", 6))
	{
		if (first_number(line + 6, &value))
		{
			totals->btime = value;
			totals->has_btime = 1;
		}

		return 1;
	}

	return 0;
}

static bool snapshot_matches_chain(const lx_kstat_ctl_t *kc)
{
	const lx_kstat_priv *priv = kc->kc_priv;
	int i = 0;

	// the chain holds its CPU records in ascending order, like the snapshot
	for (const lx_kstat_t *ksp = kc->kc_chain.first; NULL != ksp; ksp = ksp->ks_next)
	{
		if (!is_cpu_record(ksp))
			continue;

		if (i >= priv->snap_num || priv->snap[i].instance != ksp->ks_instance)
			return false;

		i++;
	}

	return i == priv->snap_num;
}

static void reading_taken(lx_kstat_ctl_t *kc, int g);

// Reads the CPU lines of /proc/stat into the snapshot; -1 with errno when
// the file cannot be read (the old snapshot is then no longer used).
static int take_snapshot(lx_kstat_ctl_t *kc)
{
	lx_kstat_priv *priv = kc->kc_priv;
	char path[PATH_MAX];
	char *line = NULL;
	size_t line_alloc = 0;
	FILE *f;
	int seen_cpu = 0;

	priv->snap_valid = 0;
	priv->snap_num = 0;
	path_of(priv, path, sizeof(path), "/proc/stat");

	if (NULL == (f = fopen(path, "re")))
		return -1;

	memset(&priv->totals, 0, sizeof(priv->totals));

	while (-1 != getline(&line, &line_alloc, f))
	{
		cpu_line cl;

		// the CPU lines come first, the system-wide ones after them; the
		// lines after "btime" are of no interest
		if (0 != strncmp(line, "cpu", 3))
		{
			if (0 != seen_cpu && 0 != parse_totals_line(line, &priv->totals))
				break;

			continue;
		}

		seen_cpu = 1;

		if (!parse_cpu_line(line, &cl))
			continue;

		if (priv->snap_num == priv->snap_alloc)
		{
			priv->snap_alloc = 0 == priv->snap_alloc ? 16 : priv->snap_alloc * 2;
			priv->snap = (cpu_line *)tvk_realloc(priv->snap, (size_t)priv->snap_alloc * sizeof(cpu_line));
		}

		priv->snap[priv->snap_num++] = cl;
	}

	int read_errno = ferror(f) ? errno : 0;

	free(line);
	fclose(f);

	if (0 != read_errno)
	{
		priv->snap_num = 0;
		errno = read_errno;
		return -1;
	}

	if (1 < priv->snap_num)
		qsort(priv->snap, (size_t)priv->snap_num, sizeof(cpu_line), cpu_line_compare);

	// a CPU listed twice counts once
	int kept = 0;

	for (int i = 0; i < priv->snap_num; i++)
	{
		if (0 == kept || priv->snap[kept - 1].instance != priv->snap[i].instance)
			priv->snap[kept++] = priv->snap[i];
	}

	priv->snap_num = kept;
	priv->snap_valid = 1;
	priv->snap_gen++;
	reading_taken(kc, GROUP_CPU);

	return 0;
}

// The first n decimal numbers of text into f; false when there are fewer.
static bool parse_numbers(const char *text, tvk_uint64_t *f, int n)
{
	const char *p = text;
	char *end;

	for (int i = 0; i < n; i++)
	{
		while (' ' == *p || '\t' == *p)
			p++;

		if ('0' > *p || '9' < *p)
			return false;

		errno = 0;
		f[i] = strtoull(p, &end, 10);

		if (0 != errno)
			return false;

		p = end;
	}

	return true;
}

// One interface line ("  name: n1 n2 ... n16") into out; false for the
// headings, a name the record cannot hold (left out, not cut) and anything
// malformed.
static bool parse_net_line(const lx_kstat_priv *priv, const char *line, dev_line *out)
{
	const char *colon = strchr(line, ':'), *p = line;
	tvk_uint64_t f[NET_DEV_FIELDS];

	(void)priv;

	if (NULL == colon)
		return false;

	while (' ' == *p || '\t' == *p)
		p++;

	size_t len = (size_t)(colon - p);

	if (0 == len || sizeof(out->name) <= len || !parse_numbers(colon + 1, f, NET_DEV_FIELDS))
		return false;

	memcpy(out->name, p, len);
	out->name[len] = '\0';
	tvk_strlcpy(out->ks_class, "net", sizeof(out->ks_class));
	out->instance = 0;

	for (int i = 0; i < LX_LINK_NDATA; i++)
		out->value[i] = f[LINK_VALUES[i].field];

	return true;
}

// "<root>/sys/<dir>/<device>/<entry>" exists; a "/" of the device name
// stands as "!" in the names of /sys
static bool sys_entry_exists(const lx_kstat_priv *priv, const char *dir, const char *device, const char *entry)
{
	char path[PATH_MAX], name[LX_KSTAT_STRLEN];
	struct stat st;

	tvk_strlcpy(name, device, sizeof(name));

	for (char *c = name; '\0' != *c; c++)
	{
		if ('/' == *c)
			*c = '!';
	}

	snprintf(path, sizeof(path), "%s/sys/%s/%s/%s", priv->root, dir, name, entry);

	return 0 == stat(path, &st);
}

// the class of a block device: see the header
static const char *disk_class(const lx_kstat_priv *priv, const char *device)
{
	if (sys_entry_exists(priv, "block", device, "device"))
		return "disk";

	if (sys_entry_exists(priv, "class/block", device, "partition"))
		return "partition";

	return "virtual";
}

// One disk line ("major minor name reads merged sectors ms writes merged
// sectors ...") into out; false for a name the record cannot hold and
// anything malformed.
static bool parse_disk_line(const lx_kstat_priv *priv, const char *line, dev_line *out)
{
	(void)priv;

	unsigned int major, minor;
	int start = 0, end = 0;
	tvk_uint64_t f[DISKSTATS_FIELDS];

	if (2 != sscanf(line, "%u %u %n%*s%n", &major, &minor, &start, &end) || INT_MAX < minor)
		return false;

	// the %n after %*s is not reached when there is no name
	if (0 >= end - start)
		return false;

	size_t len = (size_t)(end - start);

	if (sizeof(out->name) <= len || !parse_numbers(line + end, f, DISKSTATS_FIELDS))
		return false;

	memcpy(out->name, line + start, len);
	out->name[len] = '\0';
	out->instance = (int)minor;
	out->ks_class[0] = '\0'; // classed on demand: see class_lines
	out->value[0] = f[2] * DISKSTATS_SECTOR;
	out->value[1] = f[6] * DISKSTATS_SECTOR;
	out->value[2] = f[0];
	out->value[3] = f[4];

	return true;
}

struct dev_source
{
	const char *path;
	const char *module;
	bool (*parse)(const lx_kstat_priv *priv, const char *line, dev_line *out);
};

const dev_source DEV_SOURCES[DEV_LISTS] = {
		{"/proc/net/dev", "link", parse_net_line},
		{"/proc/diskstats", "block", parse_disk_line},
};

// the device list whose records the record is one of; -1 for none
static int dev_list_of(const lx_kstat_t *ksp)
{
	for (int l = 0; l < DEV_LISTS; l++)
	{
		if (0 == strcmp(ksp->ks_module, DEV_SOURCES[l].module))
			return l;
	}

	return -1;
}

static bool dev_matches_chain(const lx_kstat_ctl_t *kc, int l)
{
	const dev_list *list = &kc->kc_priv->dev[l];
	int i = 0;

	// the chain holds the records of a list ordered by name, like the list
	for (const lx_kstat_t *ksp = kc->kc_chain.first; NULL != ksp; ksp = ksp->ks_next)
	{
		if (l != dev_list_of(ksp))
			continue;

		const dev_line *dl = &list->line[i];

		// a class not known on either side is no change
		if (i >= list->num || 0 != strcmp(dl->name, ksp->ks_name) || dl->instance != ksp->ks_instance ||
				('\0' != dl->ks_class[0] && '\0' != ksp->ks_class[0] && 0 != strcmp(dl->ks_class, ksp->ks_class)))
		{
			return false;
		}

		i++;
	}

	return i == list->num;
}

// the disk's record of the chain has its class
static bool record_classed(const lx_kstat_ctl_t *kc, const dev_line *dl)
{
	for (const lx_kstat_t *ksp = kc->kc_chain.first; NULL != ksp; ksp = ksp->ks_next)
	{
		if (DEV_DISK == dev_list_of(ksp) && ksp->ks_instance == dl->instance &&
				0 == strcmp(ksp->ks_name, dl->name))
			return '\0' != ksp->ks_class[0];
	}

	return false;
}

// Classes the disk lines of a reading as classing asks (CLASS_*).
static void class_lines(const lx_kstat_ctl_t *kc, dev_line *lines, int num, int classing)
{
	if (CLASS_NONE == classing)
		return;

	for (int i = 0; i < num; i++)
	{
		if (CLASS_ALL == classing || record_classed(kc, &lines[i]))
			tvk_strlcpy(lines[i].ks_class, disk_class(kc->kc_priv, lines[i].name), sizeof(lines[i].ks_class));
	}
}

// Reads the file of device list l, its disks classed as classing asks; -1
// with errno when it cannot be read, leaving the last good reading as it was.
static int take_dev_snapshot(lx_kstat_ctl_t *kc, int l, int classing)
{
	lx_kstat_priv *priv = kc->kc_priv;
	dev_list *list = &priv->dev[l];
	char path[PATH_MAX];
	char *text = NULL;
	size_t text_alloc = 0;
	dev_line *lines = NULL;
	int num = 0, alloc = 0;
	FILE *f;

	path_of(priv, path, sizeof(path), DEV_SOURCES[l].path);

	if (NULL == (f = fopen(path, "re")))
		return -1;

	while (-1 != getline(&text, &text_alloc, f))
	{
		dev_line dl;

		if (!DEV_SOURCES[l].parse(priv, text, &dl))
			continue;

		if (num == alloc)
		{
			alloc = 0 == alloc ? 16 : alloc * 2;
			lines = (dev_line *)tvk_realloc(lines, (size_t)alloc * sizeof(dev_line));
		}

		lines[num++] = dl;
	}

	int read_errno = ferror(f) ? errno : 0;

	free(text);
	fclose(f);

	if (0 != read_errno)
	{
		tvk_free(lines);
		errno = read_errno;
		return -1;
	}

	if (1 < num)
		qsort(lines, (size_t)num, sizeof(dev_line), dev_line_compare);

	// a device listed twice counts once
	int kept = 0;

	for (int i = 0; i < num; i++)
	{
		if (0 == kept || 0 != strcmp(lines[kept - 1].name, lines[i].name))
			lines[kept++] = lines[i];
	}

	if (DEV_DISK == l)
		class_lines(kc, lines, kept, classing);

	tvk_free(list->line);
	list->line = lines;
	list->num = kept;
	list->gen++;
	reading_taken(kc, GROUP_DEV + l);

	return 0;
}

static bool dev_lists_match(const lx_kstat_priv *priv)
{
	for (int l = 0; l < DEV_LISTS; l++)
	{
		if (0 == priv->dev[l].matches)
			return false;
	}

	return true;
}

static kstat_rec *new_record(
		const char *module, int instance, const char *name, const char *ks_class, size_t data_size)
{
	kstat_rec *rec = (kstat_rec *)tvk_calloc(NULL, 1, sizeof(kstat_rec));

	tvk_strlcpy(rec->ks.ks_module, module, sizeof(rec->ks.ks_module));
	rec->ks.ks_instance = instance;
	tvk_strlcpy(rec->ks.ks_name, name, sizeof(rec->ks.ks_name));
	tvk_strlcpy(rec->ks.ks_class, ks_class, sizeof(rec->ks.ks_class));
	rec->ks.ks_type = LX_KSTAT_TYPE_RAW;
	rec->ks.ks_data = &rec->data;
	rec->ks.ks_data_size = data_size;
	rec->ks.ks_ndata = 1;

	return rec;
}

// a named record's values carry their names and types from the start
static kstat_rec *new_unix_record(const unix_record *def)
{
	kstat_rec *rec = new_record(MODULE_UNIX, 0, def->name, def->ks_class, def->data_size);

	if (LX_KSTAT_TYPE_NAMED == def->type)
	{
		rec->ks.ks_type = LX_KSTAT_TYPE_NAMED;
		rec->ks.ks_ndata = LX_SYSTEM_MISC_NDATA;
		tvk_strlcpy(rec->data.misc[0].name, "boot_time", sizeof(rec->data.misc[0].name));
		rec->data.misc[0].data_type = LX_KSTAT_DATA_UINT64;
	}

	return rec;
}

// a record of device list l; a link record's values carry their names and
// types from the start
static kstat_rec *new_dev_record(int l, const dev_line *dl)
{
	kstat_rec *rec;

	if (DEV_DISK == l)
	{
		rec = new_record(DEV_SOURCES[l].module, dl->instance, dl->name, dl->ks_class, sizeof(lx_kstat_io_t));
		rec->ks.ks_type = LX_KSTAT_TYPE_IO;

		return rec;
	}

	rec = new_record(DEV_SOURCES[l].module, 0, dl->name, dl->ks_class, sizeof(lx_kstat_named_t) * LX_LINK_NDATA);
	rec->ks.ks_type = LX_KSTAT_TYPE_NAMED;
	rec->ks.ks_ndata = LX_LINK_NDATA;

	for (int i = 0; i < LX_LINK_NDATA; i++)
	{
		tvk_strlcpy(rec->data.link[i].name, LINK_VALUES[i].name, sizeof(rec->data.link[i].name));
		rec->data.link[i].data_type = LINK_VALUES[i].data_type;
	}

	return rec;
}

// the record of the list that matches, taken out of it; null when none does
static lx_kstat_t *take_record(lx_kstat_t **list, const char *module, int instance, const char *name)
{
	for (lx_kstat_t **link = list; NULL != *link; link = &(*link)->ks_next)
	{
		lx_kstat_t *ksp = *link;

		if (ksp->ks_instance == instance && 0 == strcmp(ksp->ks_module, module) &&
				(NULL == name || 0 == strcmp(ksp->ks_name, name)))
		{
			*link = ksp->ks_next;
			ksp->ks_next = NULL;

			return ksp;
		}
	}

	return NULL;
}

static void free_record(lx_kstat_t *ksp)
{
	kstat_rec *rec = reinterpret_cast<kstat_rec *>(ksp);

	tvk_free(rec);
}

// the group a record of the chain belongs to
static int group_of(const lx_kstat_t *ksp)
{
	if (is_cpu_record(ksp))
		return GROUP_CPU;

	int l = dev_list_of(ksp);

	return -1 != l ? GROUP_DEV + l : GROUP_UNIX;
}

// Rebuilds the records of group g at their place in the chain from the
// group's last reading: the "unix" records in their fixed order, one
// cpu_stat record per CPU in ascending order, one record per device of a
// list ordered by name.  Records that stay are moved, not copied, so
// pointers to them remain valid.
static void rebuild_group(lx_kstat_ctl_t *kc, int g)
{
	lx_kstat_priv *priv = kc->kc_priv;
	lx_kstat_t **at = &kc->kc_chain.first, *leftovers = NULL, **left_tail = &leftovers;

	while (NULL != *at && group_of(*at) < g)
		at = &(*at)->ks_next;

	while (NULL != *at && group_of(*at) == g)
	{
		*left_tail = *at;
		*at = (*at)->ks_next;
		left_tail = &(*left_tail)->ks_next;
	}

	*left_tail = NULL;

	lx_kstat_t *rest = *at, **tail = at;

	if (GROUP_UNIX == g)
	{
		for (const auto &def : UNIX_RECORDS)
		{
			lx_kstat_t *ksp;

			if (NULL == (ksp = take_record(&leftovers, MODULE_UNIX, 0, def.name)))
				ksp = &new_unix_record(&def)->ks;

			*tail = ksp;
			tail = &ksp->ks_next;
		}
	}
	else if (GROUP_CPU == g)
	{
		for (int i = 0; i < priv->snap_num; i++)
		{
			lx_kstat_t *ksp;

			if (NULL == (ksp = take_record(&leftovers, MODULE_CPU, priv->snap[i].instance, NULL)))
			{
				char name[LX_KSTAT_STRLEN];

				snprintf(name, sizeof(name), "cpu_stat%d", priv->snap[i].instance);

				ksp = &new_record(MODULE_CPU, priv->snap[i].instance, name, "misc", sizeof(lx_cpu_stat_t))->ks;
			}

			*tail = ksp;
			tail = &ksp->ks_next;
		}

		priv->snap_matches = 1;
	}
	else
	{
		int l = g - GROUP_DEV;
		dev_list *list = &priv->dev[l];

		for (int i = 0; i < list->num; i++)
		{
			const dev_line *dl = &list->line[i];
			lx_kstat_t *ksp = take_record(&leftovers, DEV_SOURCES[l].module, dl->instance, dl->name);

			// a disk that became a partition, say, is a new record; one
			// whose class nobody has asked for yet takes the class on
			if (NULL != ksp && '\0' != dl->ks_class[0])
			{
				if ('\0' == ksp->ks_class[0])
					tvk_strlcpy(ksp->ks_class, dl->ks_class, sizeof(ksp->ks_class));
				else if (0 != strcmp(ksp->ks_class, dl->ks_class))
				{
					free_record(ksp);
					ksp = NULL;
				}
			}

			if (NULL == ksp)
				ksp = &new_dev_record(l, dl)->ks;

			*tail = ksp;
			tail = &ksp->ks_next;
		}

		list->matches = 1;
	}

	*tail = rest;

	while (NULL != leftovers)
	{
		lx_kstat_t *next = leftovers->ks_next;

		free_record(leftovers);
		leftovers = next;
	}

	priv->built[g] = 1;
}

// After a good reading of group g's source: a group not yet in the chain
// joins it as the reading lists it (no change of the chain id, as nobody
// has seen the group before); else the reading is held against the group's
// records.
static void reading_taken(lx_kstat_ctl_t *kc, int g)
{
	lx_kstat_priv *priv = kc->kc_priv;

	if (0 == priv->built[g])
		rebuild_group(kc, g);
	else if (GROUP_CPU == g)
		priv->snap_matches = snapshot_matches_chain(kc) ? 1 : 0;
	else
		priv->dev[g - GROUP_DEV].matches = dev_matches_chain(kc, g - GROUP_DEV) ? 1 : 0;
}

// Brings group g into the chain from a reading of its source, once; a
// source that cannot be read leaves the group empty, and only a chain
// update looks again.
static void build_group(lx_kstat_ctl_t *kc, int g, int classing)
{
	if (0 != kc->kc_priv->built[g])
		return;

	if (GROUP_CPU == g)
		take_snapshot(kc);
	else
		take_dev_snapshot(kc, g - GROUP_DEV, classing);

	if (0 == kc->kc_priv->built[g])
		rebuild_group(kc, g);
}

// a disk record that a lookup built without its class gets it
static void class_record(const lx_kstat_ctl_t *kc, lx_kstat_t *ksp)
{
	if (DEV_DISK == dev_list_of(ksp) && '\0' == ksp->ks_class[0])
		tvk_strlcpy(ksp->ks_class, disk_class(kc->kc_priv, ksp->ks_name), sizeof(ksp->ks_class));
}

// The reading that listed the CPUs in a chain update may be old by the time
// a record is read (a sampler binds its records, then reads them on every
// pass): the next read of every record takes a reading of its own.
static void mark_served(lx_kstat_ctl_t *kc)
{
	for (lx_kstat_t *ksp = kc->kc_chain.first; NULL != ksp; ksp = ksp->ks_next)
	{
		int l = dev_list_of(ksp);

		reinterpret_cast<kstat_rec *>(ksp)->served_gen = -1 != l ? kc->kc_priv->dev[l].gen : kc->kc_priv->snap_gen;
	}
}

// Builds the "unix" records only: every other group waits for its first use,
// so an open reads nothing but checks that /proc/stat can be read.
lx_kstat_ctl_t *lx_kstat_open(void)
{
	char path[PATH_MAX];

	lx_compat_path(path, sizeof(path), "/proc/stat");

	if (0 != faccessat(AT_FDCWD, path, R_OK, AT_EACCESS))
		return NULL;

	lx_kstat_ctl_t *kc = (lx_kstat_ctl_t *)tvk_calloc(NULL, 1, sizeof(lx_kstat_ctl_t));

	kc->kc_chain.kc = kc;
	kc->kc_priv = (lx_kstat_priv *)tvk_calloc(NULL, 1, sizeof(lx_kstat_priv));
	kc->kc_priv->root = tvk_strdup(NULL, lx_compat_root());

	// a group not built yet is no change of the chain
	kc->kc_priv->snap_matches = 1;

	for (auto &list : kc->kc_priv->dev)
		list.matches = 1;

	rebuild_group(kc, GROUP_UNIX);
	kc->kc_chain_id = 1;

	return kc;
}

int lx_kstat_close(lx_kstat_ctl_t *kc)
{
	if (NULL == kc)
		return 0;

	while (NULL != kc->kc_chain.first)
	{
		lx_kstat_t *next = kc->kc_chain.first->ks_next;

		free_record(kc->kc_chain.first);
		kc->kc_chain.first = next;
	}

	if (NULL != kc->kc_priv)
	{
		tvk_free(kc->kc_priv->root);
		tvk_free(kc->kc_priv->snap);
		for (auto &list : kc->kc_priv->dev)
			tvk_free(list.line);

		tvk_free(kc->kc_priv);
	}

	tvk_free(kc);

	return 0;
}

// /proc/stat, /proc/net/dev and /proc/diskstats, every disk classed: a new
// chain id when the set of "cpuN" lines, of interfaces or of disks differs
// from the chain's records.  Builds every group not built yet.
lx_kid_t lx_kstat_chain_update(lx_kstat_ctl_t *kc)
{
	if (0 != take_snapshot(kc))
		return -1;

	// a host without one of the files has no such devices; after a failed
	// reading the records stay as they were
	for (int l = 0; l < DEV_LISTS; l++)
		take_dev_snapshot(kc, l, CLASS_ALL);

	for (int g = GROUP_CPU; g < GROUPS; g++)
	{
		if (0 == kc->kc_priv->built[g])
			rebuild_group(kc, g);
	}

	if (0 != kc->kc_priv->snap_matches && dev_lists_match(kc->kc_priv))
	{
		mark_served(kc);
		return 0;
	}

	for (int g = GROUP_CPU; g < GROUPS; g++)
		rebuild_group(kc, g);

	mark_served(kc);

	// an id is never 0 (that means "unchanged") nor -1 (an error)
	if (0 >= ++kc->kc_chain_id)
		kc->kc_chain_id = 1;

	return kc->kc_chain_id;
}

lx_kstat_t *lx_kstat_chain_head(lx_kstat_ctl_t *kc)
{
	for (int g = GROUP_CPU; g < GROUPS; g++)
		build_group(kc, g, CLASS_ALL);

	for (lx_kstat_t *ksp = kc->kc_chain.first; NULL != ksp; ksp = ksp->ks_next)
		class_record(kc, ksp);

	return kc->kc_chain.first;
}

// group g can hold a record that matches: a CPU record is named after its
// module, an interface's instance is 0
static bool group_may_match(int g, const char *module, int instance, const char *name)
{
	const char *group_module = GROUP_UNIX == g ? MODULE_UNIX
			: GROUP_CPU == g                   ? MODULE_CPU
											   : DEV_SOURCES[g - GROUP_DEV].module;

	if (NULL != module && 0 != strcmp(module, group_module))
		return false;

	if (GROUP_CPU == g && NULL != name && 0 != strncmp(name, MODULE_CPU, sizeof(MODULE_CPU) - 1))
		return false;

	return GROUP_DEV + DEV_LINK != g || -1 == instance || 0 == instance;
}

// Builds, group by group in chain order, only those that can hold a match,
// and stops at the first match.
lx_kstat_t *lx_kstat_lookup(lx_kstat_ctl_t *kc, const char *module, int instance, const char *name)
{
	for (int g = GROUP_UNIX; g < GROUPS; g++)
	{
		if (!group_may_match(g, module, instance, name))
			continue;

		build_group(kc, g, CLASS_NONE);

		for (lx_kstat_t *ksp = kc->kc_chain.first; NULL != ksp; ksp = ksp->ks_next)
		{
			if (g != group_of(ksp))
				continue;

			if (NULL != module && 0 != strcmp(ksp->ks_module, module))
				continue;

			if (-1 != instance && ksp->ks_instance != instance)
				continue;

			if (NULL != name && 0 != strcmp(ksp->ks_name, name))
				continue;

			class_record(kc, ksp);

			return ksp;
		}
	}

	errno = ENOENT;

	return NULL;
}

// the chain id of the sets of CPUs and interfaces last seen
static lx_kid_t current_id(const lx_kstat_ctl_t *kc)
{
	if (0 != kc->kc_priv->snap_matches && dev_lists_match(kc->kc_priv))
		return kc->kc_chain_id;

	return 0 >= kc->kc_chain_id + 1 ? 1 : kc->kc_chain_id + 1;
}

// /proc/vmstat, "pswpin" and "pswpout": pages swapped in and out, also the
// operation counts; 0 for what the file does not give.
static void read_swap_counters(const lx_kstat_priv *priv, lx_cpu_vminfo_t *vm)
{
	char path[PATH_MAX], line[256];
	FILE *f;
	int found = 0;

	path_of(priv, path, sizeof(path), "/proc/vmstat");

	if (NULL == (f = fopen(path, "re")))
		return;

	while (2 > found && NULL != fgets(line, sizeof(line), f))
	{
		tvk_uint64_t value;

		if (0 == strncmp(line, "pswpin ", 7) && first_number(line + 7, &value))
		{
			vm->swapin = vm->pgswapin = value;
			found++;
		}
		else if (0 == strncmp(line, "pswpout ", 8) && first_number(line + 8, &value))
		{
			vm->swapout = vm->pgswapout = value;
			found++;
		}
	}

	fclose(f);
}

// /proc/stat, "cpuN" line of the record's CPU: see the header for the states.
// One reading serves a round of reads of different CPUs; reading a CPU a
// second time reads the file anew.
static int read_cpu(lx_kstat_ctl_t *kc, kstat_rec *rec)
{
	lx_kstat_priv *priv = kc->kc_priv;

	if (0 == priv->snap_valid || rec->served_gen == priv->snap_gen)
	{
		if (0 != take_snapshot(kc))
			return -1;
	}

	rec->served_gen = priv->snap_gen;

	cpu_line key;

	key.instance = rec->ks.ks_instance;

	const cpu_line *found = NULL;

	if (0 < priv->snap_num)
	{
		found = (const cpu_line *)bsearch(
				&key, priv->snap, (size_t)priv->snap_num, sizeof(cpu_line), cpu_line_compare);
	}

	if (NULL == found)
	{
		errno = ENXIO;
		return -1;
	}

	memcpy(rec->data.cpu.cpu_sysinfo.cpu, found->cpu, sizeof(found->cpu));
	memset(&rec->data.cpu.cpu_vminfo, 0, sizeof(rec->data.cpu.cpu_vminfo));

	// the system totals go to the lowest CPU of this reading only
	if (found == priv->snap)
	{
		rec->data.cpu.cpu_sysinfo.pswitch = priv->totals.ctxt;
		rec->data.cpu.cpu_sysinfo.intr = priv->totals.intr;
		read_swap_counters(priv, &rec->data.cpu.cpu_vminfo);
	}
	else
	{
		rec->data.cpu.cpu_sysinfo.pswitch = 0;
		rec->data.cpu.cpu_sysinfo.intr = 0;
	}

	return 0;
}

// /proc/meminfo, "MemFree:" in KiB: added as pages to the accumulator.
static int read_vminfo(const lx_kstat_ctl_t *kc, kstat_rec *rec)
{
	char path[PATH_MAX], line[256];
	FILE *f;
	int found = 0;
	unsigned long long kib = 0;

	path_of(kc->kc_priv, path, sizeof(path), "/proc/meminfo");

	if (NULL == (f = fopen(path, "re")))
		return -1;

	while (NULL != fgets(line, sizeof(line), f))
	{
		if (1 == sscanf(line, "MemFree: %llu kB", &kib))
		{
			found = 1;
			break;
		}
	}

	fclose(f);

	long pagesize = sysconf(_SC_PAGESIZE);

	if (0 == found || 0 >= pagesize)
	{
		errno = EIO;
		return -1;
	}

	rec->data.vm.freemem += (tvk_uint64_t)kib * 1024 / (tvk_uint64_t)pagesize;
	rec->data.vm.updates++;

	return 0;
}

// /proc/sys/kernel/pid_max: one decimal number.
static int read_var(const lx_kstat_ctl_t *kc, kstat_rec *rec)
{
	char path[PATH_MAX], text[32];
	FILE *f;
	tvk_uint64_t value;
	int ok;

	path_of(kc->kc_priv, path, sizeof(path), "/proc/sys/kernel/pid_max");

	if (NULL == (f = fopen(path, "re")))
		return -1;

	ok = NULL != fgets(text, sizeof(text), f) && first_number(text, &value) && INT_MAX >= value;
	fclose(f);

	if (!ok)
	{
		errno = EIO;
		return -1;
	}

	rec->data.var.v_proc = (int)value;

	return 0;
}

// "btime" of the /proc/stat reading the record has not been served yet, or
// of a new one (which serves the CPU records' next round as well).
static int read_system_misc(lx_kstat_ctl_t *kc, kstat_rec *rec)
{
	lx_kstat_priv *priv = kc->kc_priv;

	if (0 == priv->snap_valid || rec->served_gen == priv->snap_gen)
	{
		if (0 != take_snapshot(kc))
			return -1;
	}

	rec->served_gen = priv->snap_gen;

	if (0 == kc->kc_priv->totals.has_btime)
	{
		errno = EIO;
		return -1;
	}

	rec->data.misc[0].value.ui64 = kc->kc_priv->totals.btime;

	return 0;
}

// /proc/net/dev or /proc/diskstats, the line of the record's device: see
// the header for the values.  One reading serves a round of reads of
// different devices.
static int read_dev(lx_kstat_ctl_t *kc, kstat_rec *rec, int l)
{
	dev_list *list = &kc->kc_priv->dev[l];

	if (rec->served_gen == list->gen && 0 != take_dev_snapshot(kc, l, CLASS_KNOWN))
		return -1;

	rec->served_gen = list->gen;

	dev_line key;
	const dev_line *found = NULL;

	tvk_strlcpy(key.name, rec->ks.ks_name, sizeof(key.name));

	if (0 < list->num)
		found = (const dev_line *)bsearch(&key, list->line, (size_t)list->num, sizeof(dev_line), dev_line_compare);

	if (NULL == found)
	{
		errno = ENXIO;
		return -1;
	}

	if (DEV_DISK == l)
	{
		rec->data.io.nread = found->value[0];
		rec->data.io.nwritten = found->value[1];
		rec->data.io.reads = found->value[2];
		rec->data.io.writes = found->value[3];

		return 0;
	}

	for (int i = 0; i < LX_LINK_NDATA; i++)
	{
		if (LX_KSTAT_DATA_UINT32 == LINK_VALUES[i].data_type)
			rec->data.link[i].value.ui32 = (uint32_t)found->value[i];
		else
			rec->data.link[i].value.ui64 = found->value[i];
	}

	return 0;
}

lx_kid_t lx_kstat_read(lx_kstat_ctl_t *kc, lx_kstat_t *ksp, void *buf)
{
	kstat_rec *rec = reinterpret_cast<kstat_rec *>(ksp);
	int rc;

	if (is_cpu_record(ksp))
		rc = read_cpu(kc, rec);
	else if (is_vminfo_record(ksp))
		rc = read_vminfo(kc, rec);
	else if (is_unix_record(ksp, NAME_VAR))
		rc = read_var(kc, rec);
	else if (is_unix_record(ksp, NAME_SYSTEM_MISC))
		rc = read_system_misc(kc, rec);
	else if (-1 != dev_list_of(ksp))
		rc = read_dev(kc, rec, dev_list_of(ksp));
	else
	{
		errno = ENXIO;
		rc = -1;
	}

	if (0 != rc)
		return -1;

	if (NULL != buf)
		memcpy(buf, ksp->ks_data, ksp->ks_data_size);

	return current_id(kc);
}

void *lx_kstat_data_lookup(lx_kstat_t *ksp, const char *name)
{
	if (LX_KSTAT_TYPE_NAMED == ksp->ks_type && NULL != ksp->ks_data)
	{
		lx_kstat_named_t *named = static_cast<lx_kstat_named_t *>(ksp->ks_data);

		for (unsigned int i = 0; i < ksp->ks_ndata; i++)
		{
			if (0 == strncmp(named[i].name, name, sizeof(named[i].name)))
				return &named[i];
		}
	}

	errno = ENOENT;

	return NULL;
}
