// One logrt check over a directory of 100,000 entries of which 100 rotated
// 64 KiB files match: listing, fingerprints and matching against the list
// of the previous check, after a rename rotation and after a copytruncate.
// The reference (logfiles_reference.c) does the listing alone with plain
// calls in the same run; the ratios are printed at the end.  Also: 100
// atomic writes of persistent records.

#include "active.h"
#include "common.h"
#include "logfiles.h"
#include "persistent_state.h"
#include "ratio_reporter.h"
#include "tvkregexp.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

// One temporary directory is built on first use and shared by every benchmark. A check benchmark
// first has rotate() record a list of the files and then rotate them on disk; its timed loop
// repeats listing and matching against that recorded list while the files stay still. The two
// rotations act on the same directory one after the other, so rotate() first brings app.log back
// to full size. main prints the ratios and removes the directory last, once no benchmark needs it.
extern "C" int ref_logrt_list(const char *directory, const char *pattern, long mtime, unsigned long match_limit,
		unsigned long recursion_limit);

namespace
{

const int entries = 100000, rotated = 100;
const size_t rotated_size = 64 * 1024;
// Used twice: as it stands by the reference, and behind the directory name in the item's file
// specification. With no end anchor it matches app.log and app.log.7 alike, but not other.000001.
const char *pattern = "^app\\.log";

// The default values are an empty list, which serves as the old list of a first check. A filled
// one is released with destroy().
struct list_t
{
	struct st_logfile *files = NULL;
	int alloc = 0, num = 0;
};

std::string name_of(int i)
{
	return 0 == i ? "app.log" : "app.log." + std::to_string(i);
}

// Every line carries the file number n, so files with different numbers differ from their first
// bytes on and do not look like copies of each other. A size of 0 gives an empty file.
void write_file(const std::string &path, int n, size_t size, time_t mtime)
{
	std::string text;
	char line[64];

	for (int l = 0; text.size() < size; l++)
	{
		snprintf(line, sizeof(line), "file %d line %d of the benchmark\n", n, l);
		text += line;
	}

	// The loop ends on a whole line and may overshoot, so the text is cut to the exact size.
	text.resize(size);

	FILE *f = fopen(path.c_str(), "wb");

	fwrite(text.data(), 1, text.size(), f);
	fclose(f);

	struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};

	// Set after fclose, because writing the file would change the modification time again.
	utimes(path.c_str(), tv);
}

// the directory of one run: 99,900 other entries and app.log, app.log.1 ..
// app.log.99, the higher numbers older
struct tree_t
{
	std::string dir, spec;
	// Each stays empty until its check benchmark first runs; bm_check takes a filled list as the
	// sign that the rotation is done.
	list_t old_rename, old_copytruncate;
};

// Does one check: lists the files into fresh, then matches them with old, using the use_ino that
// the listing has set. Matching is left out when the listing fails. The caller releases fresh.
int list_and_match(const tree_t &t, const list_t &old, tvk_log_rotation_options_t type, list_t *fresh)
{
	char *err = NULL;
	int use_ino = 0, seq = 1, start_idx = 0, rc;
	tvk_uint64_t lastlogsize = 0;

	rc = make_logfile_list(
			ACTIVE_FLAG_LOGRT, t.spec.c_str(), 0, &fresh->files, &fresh->alloc, &fresh->num, &use_ino, &err);

	if (SUCCEED == rc)
	{
		rc = update_new_list_from_old(
				type, old.files, old.num, fresh->files, fresh->num, use_ino, &seq, &start_idx, &lastlogsize, &err);
	}

	free(err);

	return rc;
}

void read_all(list_t *l)
{
	for (int i = 0; i < l->num; i++)
	{
		// Marks each file as read to its end, the state in which a finished check would leave its
		// list.
		l->files[i].processed_size = l->files[i].size;
		l->files[i].seq = i + 1;
	}
}

// The list the previous check kept, then the rotation.  rename: app.log.N
// becomes app.log.N+1 and a new app.log starts; copytruncate: the same for
// the older files, app.log is copied to app.log.1 and truncated, and 100
// bytes arrive in it.
void rotate(tree_t &t, tvk_log_rotation_options_t type, list_t *old)
{
	list_t none;

	// Restores app.log to its first content and full size, since an earlier rotation leaves it
	// empty or at 100 bytes. Being a minute old keeps it newer than the files made by tree().
	write_file(t.dir + "/app.log", 0, rotated_size, time(NULL) - 60);
	list_and_match(t, none, type, old);
	read_all(old);

	// Drops app.log.99, so that the new app.log brings the count back to 100, which bm_check
	// expects.
	std::filesystem::remove(t.dir + "/" + name_of(rotated - 1));

	// Goes from the highest number down, so each target name is already free: 98 becomes 99, then
	// 97 becomes 98. Upwards, each rename would replace a file not yet moved.
	for (int i = rotated - 2; 1 <= i; i--)
		std::filesystem::rename(t.dir + "/" + name_of(i), t.dir + "/" + name_of(i + 1));

	if (TVK_LOG_ROTATION_LOGCPT == type)
	{
		std::filesystem::copy_file(t.dir + "/app.log", t.dir + "/app.log.1");
		// Opening for writing truncates the existing file and keeps its inode, as copytruncate
		// does; app.log.1 is the one with a new inode.
		write_file(t.dir + "/app.log", rotated, 100, time(NULL));
	}
	else
	{
		// The rename carries the inode over to app.log.1, and the app.log written next is a
		// different file.
		std::filesystem::rename(t.dir + "/app.log", t.dir + "/app.log.1");
		write_file(t.dir + "/app.log", rotated, 0, time(NULL));
	}
}

// Kept outside tree() so that main can see whether a directory was made without creating one.
tree_t the_tree;

tree_t &tree()
{
	tree_t &t = the_tree;

	if (!t.dir.empty())
		return t;

	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(NULL != base ? base : "/tmp") + "/bench_logfiles_XXXXXX";

	if (NULL == mkdtemp(&tmpl[0]))
	{
		perror("mkdtemp");
		exit(1);
	}

	t.dir = tmpl;
	t.spec = t.dir + "/" + pattern;

	for (int i = 0; i < entries - rotated; i++)
	{
		char name[64];

		snprintf(name, sizeof(name), "/other.%06d", i);
		close(open((t.dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
	}

	time_t now = time(NULL);

	// Each file is a minute older than the one before: app.log is 3600 s old, app.log.99 is 3600 +
	// 60 * 99 = 9540 s.
	for (int i = 0; i < rotated; i++)
		write_file(t.dir + "/" + name_of(i), i, rotated_size, now - 3600 - 60 * i);

	// whichever runs first would otherwise pay for the directory's cold caches
	ref_logrt_list((t.dir + "/").c_str(), pattern, 0, 1000000, 10000);

	return t;
}

void destroy(list_t *l)
{
	destroy_logfile_list(&l->files, &l->alloc, &l->num);
}

void BM_ReferenceListing(benchmark::State &state)
{
	tree_t &t = tree();
	struct rlimit rlim;
	unsigned long recursion =
			(unsigned long)tvk_regexp_recursion_limit(0 == getrlimit(RLIMIT_STACK, &rlim) ? &rlim : NULL);

	for (auto _ : state)
	{
		// The count also checks the tree: all 100 rotated files must match and none of the others.
		if (rotated != ref_logrt_list((t.dir + "/").c_str(), pattern, 0, 1000000, recursion))
			state.SkipWithError("reference listing");
	}
}

// old is a pointer to a member that selects which of the tree's two lists this benchmark keeps.
void bm_check(benchmark::State &state, tvk_log_rotation_options_t type, list_t tree_t::*old)
{
	tree_t &t = tree();

	// The library may call the function several times with growing iteration counts. Rotating only
	// while the list is empty keeps the list and the files on disk exactly one rotation apart.
	if (NULL == (t.*old).files)
		rotate(t, type, &(t.*old));

	for (auto _ : state)
	{
		list_t fresh;

		if (SUCCEED != list_and_match(t, t.*old, type, &fresh) || rotated != fresh.num)
			state.SkipWithError("listing or matching failed");

		destroy(&fresh);
	}
}

void BM_LogrtCheckAfterRename(benchmark::State &state)
{
	bm_check(state, TVK_LOG_ROTATION_LOGRT, &tree_t::old_rename);
}

void BM_LogrtCheckAfterCopytruncate(benchmark::State &state)
{
	bm_check(state, TVK_LOG_ROTATION_LOGCPT, &tree_t::old_copytruncate);
}

void BM_PersistentWrite100(benchmark::State &state)
{
	tree_t &t = tree();
	std::string dir = t.dir + "/state";
	tvk_vector_pre_persistent_t prep_vec;
	struct st_logfile lf;

	// Does nothing when the directory exists, so repeated calls of this benchmark are fine.
	std::filesystem::create_directory(dir);
	tvk_vector_pre_persistent_create(&prep_vec);
	memset(&lf, 0, sizeof(lf));
	lf.filename = const_cast<char *>("/var/log/app.log");
	lf.size = 65536;
	lf.md5_block_size = 512;
	// The start of the last 512-byte block: 65536 - 512 = 65024.
	lf.last_block_offset = 65024;

	for (int i = 0; i < 100; i++)
	{
		std::string key = "logrt[/var/log/app" + std::to_string(i) + ".*]";
		char *file = tvk_make_persistent_file_name(dir.c_str(), key.c_str());
		int idx = tvk_find_or_create_prep_vec_element(&prep_vec, key.c_str(), file);

		tvk_init_prep_vec_data(&lf, &prep_vec.values[idx]);
		tvk_update_prep_vec_data(&lf, 4096, &prep_vec.values[idx]);
		free(file);
	}

	for (auto _ : state)
		tvk_write_persistent_files(&prep_vec);

	state.SetItemsProcessed((int64_t)state.iterations() * 100);
	tvk_clean_pre_persistent_elements(&prep_vec);
	tvk_vector_pre_persistent_destroy(&prep_vec);
}

// Benchmarks run in the order registered here, so the listing sees the tree before any rotation.
BENCHMARK(BM_ReferenceListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogrtCheckAfterRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogrtCheckAfterCopytruncate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistentWrite100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	ratio_reporter reporter;

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	auto ref = reporter.best.find("BM_ReferenceListing");
	const struct
	{
		const char *name, *goal;
	} rows[] = {{"BM_LogrtCheckAfterRename", "1.5"}, {"BM_LogrtCheckAfterCopytruncate", "5"}};

	printf("\n");

	for (const auto &r : rows)
	{
		auto ours = reporter.best.find(r.name);

		if (reporter.best.end() != ours && reporter.best.end() != ref && 0 < ref->second)
		{
			printf("%s / reference listing, %d entries, %d matching: %.2f ms / %.2f ms = %.2f (goal: at most %s)\n",
					r.name, entries, rotated, ours->second, ref->second, ours->second / ref->second, r.goal);
		}
	}

	auto writes = reporter.best.find("BM_PersistentWrite100");

	// The time is in milliseconds for 100 records: 5 ms gives 5 * 1000 / 100 = 50.0 us each.
	if (reporter.best.end() != writes)
		printf("persistent record write: %.1f us per record\n", writes->second * 1000 / 100);

	// The name is empty when a filter left no benchmark to build the tree, and then there is
	// nothing to remove.
	if (!the_tree.dir.empty())
		std::filesystem::remove_all(the_tree.dir);

	return 0;
}
