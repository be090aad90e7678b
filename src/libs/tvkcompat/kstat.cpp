// Kernel statistics over /proc: the CPU and free-memory records the agent
// samples, under the interface the kernel statistics facility gives.  The
// root prefix of the whole layer lives here too.
#include "common.h"
#include "tvkcompat.h"

#include <limits.h>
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

// a chain record with the state the layer keeps beside it
struct kstat_rec
{
	lx_kstat_t ks; // first, so a record's address is its lx_kstat_t's
	unsigned int served_gen; // /proc/stat snapshot its last read used
	union
	{
		lx_cpu_stat_t cpu;
		lx_vminfo_t vm;
		lx_var_t var;
		lx_kstat_named_t misc[LX_SYSTEM_MISC_NDATA];
	} data;
};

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
	unsigned char type;
	size_t data_size;
};

const unix_record UNIX_RECORDS[] = {
		{NAME_VMINFO, LX_KSTAT_TYPE_RAW, sizeof(lx_vminfo_t)},
		{NAME_VAR, LX_KSTAT_TYPE_RAW, sizeof(lx_var_t)},
		{NAME_SYSTEM_MISC, LX_KSTAT_TYPE_NAMED, sizeof(lx_kstat_named_t) * LX_SYSTEM_MISC_NDATA},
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
	for (const lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
	{
		if (!is_cpu_record(ksp))
			continue;

		if (i >= priv->snap_num || priv->snap[i].instance != ksp->ks_instance)
			return false;

		i++;
	}

	return i == priv->snap_num;
}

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
	priv->snap_matches = snapshot_matches_chain(kc) ? 1 : 0;

	return 0;
}

static kstat_rec *new_record(const char *module, int instance, const char *name, size_t data_size)
{
	kstat_rec *rec = (kstat_rec *)tvk_calloc(NULL, 1, sizeof(kstat_rec));

	tvk_strlcpy(rec->ks.ks_module, module, sizeof(rec->ks.ks_module));
	rec->ks.ks_instance = instance;
	tvk_strlcpy(rec->ks.ks_name, name, sizeof(rec->ks.ks_name));
	rec->ks.ks_type = LX_KSTAT_TYPE_RAW;
	rec->ks.ks_data = &rec->data;
	rec->ks.ks_data_size = data_size;
	rec->ks.ks_ndata = 1;

	return rec;
}

// a named record's values carry their names and types from the start
static kstat_rec *new_unix_record(const unix_record *def)
{
	kstat_rec *rec = new_record(MODULE_UNIX, 0, def->name, def->data_size);

	if (LX_KSTAT_TYPE_NAMED == def->type)
	{
		rec->ks.ks_type = LX_KSTAT_TYPE_NAMED;
		rec->ks.ks_ndata = LX_SYSTEM_MISC_NDATA;
		tvk_strlcpy(rec->data.misc[0].name, "boot_time", sizeof(rec->data.misc[0].name));
		rec->data.misc[0].data_type = LX_KSTAT_DATA_UINT64;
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

// Rebuilds the chain for the CPUs of the snapshot: the "unix" records first,
// then one cpu_stat record per CPU in ascending order.  Records that stay are
// moved, not copied, so pointers to them remain valid.
static void rebuild_chain(lx_kstat_ctl_t *kc)
{
	lx_kstat_priv *priv = kc->kc_priv;
	lx_kstat_t *leftovers = kc->kc_chain, **tail = &kc->kc_chain;

	kc->kc_chain = NULL;

	for (const auto &def : UNIX_RECORDS)
	{
		lx_kstat_t *ksp;

		if (NULL == (ksp = take_record(&leftovers, MODULE_UNIX, 0, def.name)))
			ksp = &new_unix_record(&def)->ks;

		*tail = ksp;
		tail = &ksp->ks_next;
	}

	for (int i = 0; i < priv->snap_num; i++)
	{
		lx_kstat_t *ksp;

		if (NULL == (ksp = take_record(&leftovers, MODULE_CPU, priv->snap[i].instance, NULL)))
		{
			char name[LX_KSTAT_STRLEN];

			snprintf(name, sizeof(name), "cpu_stat%d", priv->snap[i].instance);

			ksp = &new_record(MODULE_CPU, priv->snap[i].instance, name, sizeof(lx_cpu_stat_t))->ks;
		}

		*tail = ksp;
		tail = &ksp->ks_next;
	}

	while (NULL != leftovers)
	{
		lx_kstat_t *next = leftovers->ks_next;

		free_record(leftovers);
		leftovers = next;
	}

	priv->snap_matches = 1;
}

// The reading that listed the CPUs in a chain update may be old by the time
// a record is read (a sampler binds its records, then reads them on every
// pass): the next read of every record takes a reading of its own.
static void mark_served(lx_kstat_ctl_t *kc)
{
	for (lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
		reinterpret_cast<kstat_rec *>(ksp)->served_gen = kc->kc_priv->snap_gen;
}

// /proc/stat: builds the chain from its "cpuN" lines.
lx_kstat_ctl_t *lx_kstat_open(void)
{
	lx_kstat_ctl_t *kc = (lx_kstat_ctl_t *)tvk_calloc(NULL, 1, sizeof(lx_kstat_ctl_t));

	kc->kc_priv = (lx_kstat_priv *)tvk_calloc(NULL, 1, sizeof(lx_kstat_priv));
	kc->kc_priv->root = tvk_strdup(NULL, lx_compat_root());

	if (0 != take_snapshot(kc))
	{
		int saved_errno = errno;

		lx_kstat_close(kc);
		errno = saved_errno;

		return NULL;
	}

	// the reading serves the first read of every record: a handle is opened
	// right before its records are read
	rebuild_chain(kc);
	kc->kc_chain_id = 1;

	return kc;
}

int lx_kstat_close(lx_kstat_ctl_t *kc)
{
	if (NULL == kc)
		return 0;

	while (NULL != kc->kc_chain)
	{
		lx_kstat_t *next = kc->kc_chain->ks_next;

		free_record(kc->kc_chain);
		kc->kc_chain = next;
	}

	if (NULL != kc->kc_priv)
	{
		tvk_free(kc->kc_priv->root);
		tvk_free(kc->kc_priv->snap);
		tvk_free(kc->kc_priv);
	}

	tvk_free(kc);

	return 0;
}

// /proc/stat: a new chain id when the set of "cpuN" lines differs from the
// chain's records.
lx_kid_t lx_kstat_chain_update(lx_kstat_ctl_t *kc)
{
	if (0 != take_snapshot(kc))
		return -1;

	if (0 != kc->kc_priv->snap_matches)
	{
		mark_served(kc);
		return 0;
	}

	rebuild_chain(kc);
	mark_served(kc);

	// an id is never 0 (that means "unchanged") nor -1 (an error)
	if (0 >= ++kc->kc_chain_id)
		kc->kc_chain_id = 1;

	return kc->kc_chain_id;
}

lx_kstat_t *lx_kstat_lookup(lx_kstat_ctl_t *kc, const char *module, int instance, const char *name)
{
	for (lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
	{
		if (NULL != module && 0 != strcmp(ksp->ks_module, module))
			continue;

		if (-1 != instance && ksp->ks_instance != instance)
			continue;

		if (NULL != name && 0 != strcmp(ksp->ks_name, name))
			continue;

		return ksp;
	}

	errno = ENOENT;

	return NULL;
}

// the chain id of the CPU set last seen
static lx_kid_t current_id(const lx_kstat_ctl_t *kc)
{
	if (0 != kc->kc_priv->snap_matches)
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
