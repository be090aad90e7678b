// Resizable shared memory: a writer grows the segment while a forked reader
// keeps reading it; nothing is left in ipcs afterwards.
#include "tvktest.h"
#include "mutexs.h"
#include "tvkipc.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>

namespace
{

// Layout of the segment's content. The one-element array stands for all bytes up to the end of the
// segment, whose total size is kept in size.
struct segment
{
	uint32_t generation;
	uint32_t size;
	unsigned char data[1];
};

// Taken from the offset of data, which is 8; sizeof would also count the array element and
// padding.
const size_t HEADER = offsetof(segment, data);

// Byte i follows from its position alone, so a reader can check a segment of whatever size without
// knowing its history: 0 gives 3, 1 gives 10, and 37 gives 262, cut to 6.
unsigned char pattern(size_t i)
{
	return (unsigned char)(i * 7 + 3);
}

// An ordinary global, so it counts only the calls made in the writer's own process.
int null_sources = 0;

// Callback that fills a new segment from the old one; src is null when there was none. Growing
// from 1008 to 4096 bytes copies the 1000 data bytes and writes the pattern into bytes 1000 to
// 4087. The generation goes up by one each time.
void copy_segment(void *dst, size_t size, const void *src)
{
	segment *to = (segment *)dst;
	size_t from = 0;

	if (nullptr == src)
	{
		null_sources++;
		to->generation = 0;
	}
	else
	{
		const segment *old = (const segment *)src;

		from = old->size - HEADER;
		memcpy(to->data, old->data, from);
		to->generation = old->generation;
	}

	for (size_t i = from; i < size - HEADER; i++)
		to->data[i] = pattern(i);

	to->generation++;
	to->size = (uint32_t)size;
}

// what a reader finds wrong with the segment it is attached to, "" when consistent
std::string check(const segment *s, size_t size)
{
	// The size stored by the writer must agree with the descriptor, which shows that the reader is
	// attached to the current segment and not a replaced one.
	if (s->size != size)
		return "size " + std::to_string(s->size) + " instead of " + std::to_string(size);

	for (size_t i = 0; i < size - HEADER; i++)
	{
		if (pattern(i) != s->data[i])
			return "byte " + std::to_string(i) + " of generation " + std::to_string(s->generation);
	}

	return "";
}

// Lives in memory shared across fork, so writer and reader see the same descriptor and counters.
struct shared
{
	tvk_dshm_t shm;
	// The writer moves phase: 0 while growing, 1 to ask the reader to pause, 2 after the destroy.
	// The reader answers in ack with 1 once paused and 2 at its end.
	std::atomic<int> phase, ack, reads, reattached, max_generation, errors;
	char error[256];
};

std::set<int> ipcs_ids(const char *kind)
{
	std::set<int> ids;
	std::istringstream out(command_output(std::string("ipcs ") + kind));

	for (std::string line; std::getline(out, line);)
	{
		std::istringstream s(line);
		std::string key;
		int id;

		// Headings and blank lines are dropped here: they have no number in the second column or
		// no key starting with 0x.
		if (s >> key >> id && 0 == key.compare(0, 2, "0x"))
			ids.insert(id);
	}

	return ids;
}

void reader(shared *st)
{
	// The reader's own attachment, private to its process; -1 means attached to nothing.
	tvk_dshm_ref_t ref = {-1, nullptr};
	char *errmsg = nullptr;

	auto fail = [st](const std::string &what) {
		// Only the first error keeps its text, as later ones tend to follow from it.
		if (0 == st->errors++)
			tvk_strlcpy(st->error, what.c_str(), sizeof(st->error));
	};

	while (0 == st->phase || 1 == st->phase)
	{
		// Read before the lock is taken, so that ack is set only after a full pass made with the
		// pause already requested. By then the reader has left the older segments.
		int phase = st->phase;

		tvk_dshm_lock(&st->shm);

		// The reader may start before the first growth, when there is no segment to attach.
		if (-1 != st->shm.shmid)
		{
			int before = ref.shmid;

			if (SUCCEED != tvk_dshm_validate_ref(&st->shm, &ref, &errmsg))
				fail(errmsg);
			else
			{
				// The first attachment counts too, since the reference starts at -1.
				if (before != ref.shmid)
					st->reattached++;

				const segment *s = (const segment *)ref.addr;
				std::string err = check(s, st->shm.size);

				if (!err.empty())
					fail(err);

				if ((int)s->generation > st->max_generation)
					st->max_generation = (int)s->generation;

				st->reads++;
			}
		}

		tvk_dshm_unlock(&st->shm);

		if (1 == phase)
		{
			st->ack = 1;

			while (1 == st->phase)
				usleep(1000);
		}
		else
			usleep(500);
	}

	// the descriptor is gone: the attachment kept stays readable
	std::string err = check((const segment *)ref.addr, ((const segment *)ref.addr)->size);

	if (!err.empty())
		fail("after destroy: " + err);

	st->ack = 2;
	// Ends the child at once, so that it does not go on to run the parent's remaining tests.
	_exit(0);
}

TEST(ResizableSharedMemory, GrowsWhileAnotherProcessReads)
{
	char *errmsg = nullptr;
	void *mem = mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	ASSERT_NE(MAP_FAILED, mem);

	// The empty parentheses zero the whole struct, so the phase and all counters start at 0.
	shared *st = new (mem) shared();

	ASSERT_EQ(SUCCEED, tvk_locks_create(&errmsg)) << errmsg;

	// Remembered now, because destroying the last handle sets the global back to -1.
	int sem_id = TVK_SEM_LIST_ID;

	ASSERT_EQ(SUCCEED, tvk_dshm_create(&st->shm, 0, TVK_MUTEX_PROCSTAT, copy_segment, &errmsg)) << errmsg;
	EXPECT_EQ(-1, st->shm.shmid);

	pid_t pid = fork();

	if (0 == pid)
		reader(st);

	ASSERT_LT(0, pid);

	std::set<int> created;
	// Sizes are rounded up to a multiple of 8: 1001 becomes 1008 and 100001 becomes 100008, while
	// the others already fit.
	struct
	{
		size_t asked, got;
	} sizes[] = {{1001, 1008}, {4096, 4096}, {10000, 10000}, {65536, 65536}, {100001, 100008}, {1 << 20, 1 << 20}};

	for (const auto &size : sizes)
	{
		// Three more reads are awaited because some may finish between this line and the lock,
		// still on the old segment. The wait ends after about two seconds in any case.
		int reads = st->reads;

		tvk_dshm_lock(&st->shm);
		ASSERT_EQ(SUCCEED, tvk_dshm_realloc(&st->shm, size.asked, &errmsg)) << errmsg;
		created.insert(st->shm.shmid);
		EXPECT_EQ(size.got, st->shm.size);
		tvk_dshm_unlock(&st->shm);

		// let the reader see this generation
		for (int i = 0; i < 2000 && st->reads < reads + 3; i++)
			usleep(1000);
	}

	EXPECT_EQ(1, null_sources) << "only the first growth starts from nothing";
	EXPECT_EQ(6u, created.size());

	// a failed growth leaves the descriptor on the old segment
	int current = st->shm.shmid;
	size_t current_size = st->shm.size;

	tvk_dshm_lock(&st->shm);
	::testing::internal::CaptureStderr();
	// The size is 2 to the power of 60, a multiple of 8, so it shows up unrounded in the message.
	// No system grants it, so creating the segment fails.
	EXPECT_EQ(FAIL, tvk_dshm_realloc(&st->shm, (size_t)1 << 60, &errmsg));
	std::string err = ::testing::internal::GetCapturedStderr();
	tvk_dshm_unlock(&st->shm);

	EXPECT_STREQ("cannot allocate shared memory", errmsg);
	EXPECT_NE(std::string::npos, err.find("cannot allocate shared memory of size 1152921504606846976: ")) << err;
	EXPECT_EQ(current, st->shm.shmid);
	EXPECT_EQ(current_size, st->shm.size);
	tvk_free(errmsg);

	st->phase = 1;

	for (int i = 0; i < 5000 && 1 != st->ack; i++)
		usleep(1000);

	ASSERT_EQ(1, st->ack);

	// the replaced segments went as soon as the reader moved on
	std::set<int> ids = ipcs_ids("-m");

	for (int id : created)
		EXPECT_EQ(id == current, 0 != ids.count(id)) << "segment " << id;

	// The paused reader is still attached. The kernel marks the segment for removal but keeps it
	// until that attachment ends, which is what the reader tests in phase 2.
	ASSERT_EQ(SUCCEED, tvk_dshm_destroy(&st->shm, &errmsg)) << errmsg;
	EXPECT_EQ(-1, st->shm.shmid);

	st->phase = 2;

	int status;

	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status));
	EXPECT_EQ(2, st->ack);
	EXPECT_EQ(0, st->errors.load()) << st->error;
	EXPECT_EQ(6, st->max_generation.load());
	// A lower bound only, since scheduling may let the reader miss a generation.
	EXPECT_LE(2, st->reattached.load());

	ids = ipcs_ids("-m");

	for (int id : created)
		EXPECT_EQ(0u, ids.count(id)) << "segment " << id << " left behind";

	// the descriptor's lock was this process's last handle: the set is gone too
	EXPECT_EQ(0u, ipcs_ids("-s").count(sem_id));
	EXPECT_EQ(-1, TVK_SEM_LIST_ID);

	munmap(mem, sizeof(shared));
}

// the ids of the segments of exactly size bytes
std::set<int> segments_of_size(size_t size)
{
	std::set<int> ids;
	std::istringstream out(command_output("ipcs -m"));

	for (std::string line; std::getline(out, line);)
	{
		std::istringstream s(line);
		std::string key, owner, perms;
		int id;
		size_t bytes;

		// The columns are key, id, owner, permissions and bytes.
		if (s >> key >> id >> owner >> perms >> bytes && 0 == key.compare(0, 2, "0x") && bytes == size)
			ids.insert(id);
	}

	return ids;
}

long vm_size_kb()
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	long kb = -1;

	while (nullptr != f && nullptr != fgets(line, sizeof(line), f))
	{
		// A line reads like "VmSize:   12345 kB"; atol skips the blanks and stops at the unit. The
		// result stays -1 when the line is not found.
		if (0 == strncmp(line, "VmSize:", 7))
			kb = atol(line + 7);
	}

	if (nullptr != f)
		fclose(f);

	return kb;
}

TEST(ResizableSharedMemory, FailedGrowthLeavesNoNewSegment)
{
	// a size no other test uses, so the segment is recognisable in ipcs
	const size_t big = ((size_t)1 << 30) + 8 * 4099;

	// The size is a multiple of 8, so rounding leaves it as it is and it can be looked up exactly.
	ASSERT_TRUE(segments_of_size(big).empty());

	// The address space limit cannot be raised again by an ordinary process, so it is set in a
	// child. Each exit code names the step that failed.
	pid_t pid = fork();

	if (0 == pid)
	{
		char *errmsg = nullptr;
		tvk_dshm_t shm;

		if (SUCCEED != tvk_dshm_create(&shm, 0, TVK_MUTEX_PROCSTAT, copy_segment, &errmsg) ||
				SUCCEED != tvk_dshm_realloc(&shm, 4096, &errmsg))
		{
			_exit(2);
		}

		int old = shm.shmid;

		// creating the segment takes no address space, attaching it does: the attach fails
		struct rlimit limit;

		// Leaves 64 MiB above what the process uses now: enough for ordinary work, far too little
		// to attach a segment of over 1 GiB.
		limit.rlim_cur = limit.rlim_max = (rlim_t)(vm_size_kb() + 65536) * 1024;

		if (0 != setrlimit(RLIMIT_AS, &limit))
			_exit(3);

		int ret = tvk_dshm_realloc(&shm, big, &errmsg);

		if (FAIL != ret || nullptr == errmsg || 0 != strncmp(errmsg, "cannot attach new shared memory: ", 33))
			_exit(4);

		// The descriptor must still describe the old segment, or the destroy below would miss it.
		if (old != shm.shmid || 4096 != shm.size)
			_exit(5);

		tvk_free(errmsg);

		if (SUCCEED != tvk_dshm_destroy(&shm, &errmsg))
			_exit(6);

		_exit(0);
	}

	int status;

	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
	EXPECT_TRUE(segments_of_size(big).empty()) << "the new segment was left behind";
}

TEST(SharedMemory, FixedSegment)
{
	int id = tvk_shm_create(4096);

	ASSERT_NE(-1, id);
	EXPECT_EQ(1u, ipcs_ids("-m").count(id));
	EXPECT_EQ(SUCCEED, tvk_shm_destroy(id));
	EXPECT_EQ(0u, ipcs_ids("-m").count(id));

	::testing::internal::CaptureStderr();
	// The id was removed above, so a second removal must report failure and not pass silently.
	EXPECT_EQ(FAIL, tvk_shm_destroy(id));
	EXPECT_NE(std::string::npos,
			::testing::internal::GetCapturedStderr().find("cannot remove existing shared memory: "));
}

} // namespace
