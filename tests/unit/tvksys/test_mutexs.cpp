// Inter-process locks: real serialization between forked processes, undo on
// death, interrupted waits, and removal of the semaphore set.
#include "tvktest.h"
#include "mutexs.h"
#include "tvktime.h"

#include <fcntl.h>
#include <sys/sem.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

// the id column of "ipcs -s" lists the set
bool ipcs_lists(int semid)
{
	std::istringstream in(command_output("ipcs -s"));
	std::string key, id;

	while (in >> key >> id)
	{
		if (id == std::to_string(semid))
			return true;

		std::getline(in, key);
	}

	return false;
}

class Locks : public TempDirTest
{
  protected:
	void SetUp() override
	{
		char *error = NULL;

		ASSERT_EQ(SUCCEED, tvk_locks_create(&error)) << error;
	}

	void TearDown() override
	{
		if (-1 != TVK_SEM_LIST_ID)
			semctl(TVK_SEM_LIST_ID, 0, IPC_RMID);
		TVK_SEM_LIST_ID = -1;
	}
};

TEST_F(Locks, SerializeTwoProcessesAndTheLastHandleRemovesTheSet)
{
	const std::string shared = dir + "/shared";
	const int rounds = 50;
	tvk_mutex_t mutex = TVK_MUTEX_NULL;
	char *error = NULL;
	int semid = TVK_SEM_LIST_ID;

	ASSERT_EQ(SUCCEED, tvk_mutex_create(&mutex, TVK_MUTEX_CPUSTATS, &error));
	EXPECT_EQ(TVK_MUTEX_CPUSTATS, mutex);
	EXPECT_TRUE(ipcs_lists(semid));

	// Each writer appends its opening mark, yields, then its closing mark; a
	// lock that does not exclude lets the other writer in between.
	auto writer = [&](char who) {
		int fd = open(shared.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);

		for (int i = 0; i < rounds; i++)
		{
			tvk_mutex_lock(mutex);
			char open_mark[2] = {who, '<'}, close_mark[3] = {who, '>', '\n'};

			if (2 != write(fd, open_mark, 2))
				return 1;
			usleep(200);
			if (3 != write(fd, close_mark, 3))
				return 1;
			tvk_mutex_unlock(mutex);
		}

		close(fd);

		return 0;
	};

	pid_t a = fork();

	if (0 == a)
		_exit(writer('a'));

	pid_t b = fork();

	if (0 == b)
		_exit(writer('b'));

	int status_a, status_b;

	ASSERT_EQ(a, waitpid(a, &status_a, 0));
	ASSERT_EQ(b, waitpid(b, &status_b, 0));
	EXPECT_TRUE(WIFEXITED(status_a) && 0 == WEXITSTATUS(status_a));
	EXPECT_TRUE(WIFEXITED(status_b) && 0 == WEXITSTATUS(status_b));

	std::ifstream in(shared);
	std::string line;
	int lines = 0;

	while (std::getline(in, line))
	{
		lines++;
		ASSERT_TRUE("a<a>" == line || "b<b>" == line) << "interleaved: " << line;
	}

	EXPECT_EQ(2 * rounds, lines);

	tvk_mutex_destroy(&mutex);
	EXPECT_EQ(TVK_MUTEX_NULL, mutex);
	EXPECT_EQ(-1, TVK_SEM_LIST_ID);
	EXPECT_FALSE(ipcs_lists(semid));
	EXPECT_EQ(-1, semctl(semid, 0, GETVAL));
}

TEST_F(Locks, NullHandleLocksNothing)
{
	int semid = TVK_SEM_LIST_ID;

	// would fail and end the process if it reached the set
	TVK_SEM_LIST_ID = -1;
	tvk_mutex_lock(TVK_MUTEX_NULL);
	tvk_mutex_unlock(TVK_MUTEX_NULL);
	TVK_SEM_LIST_ID = semid;

	tvk_mutex_t none = TVK_MUTEX_NULL;

	tvk_mutex_destroy(&none);
	EXPECT_EQ(TVK_MUTEX_NULL, none);
}

TEST_F(Locks, DeadHolderReleasesTheLock)
{
	tvk_mutex_t mutex;
	char *error = NULL;

	tvk_mutex_create(&mutex, TVK_MUTEX_LOG, &error);

	EXPECT_EQ(-SIGKILL, run_child([&] {
		tvk_mutex_lock(mutex);
		raise(SIGKILL);
		return 0;
	}));

	EXPECT_EQ(1, semctl(TVK_SEM_LIST_ID, TVK_MUTEX_LOG, GETVAL));
	tvk_mutex_destroy(&mutex);
}

static void on_alarm(int)
{
	tvk_alarm_flag_set();
}

TEST_F(Locks, WaitInterruptedByASignalIsRepeated)
{
	tvk_mutex_t mutex;
	char *error = NULL;
	int ready[2];

	tvk_mutex_create(&mutex, TVK_MUTEX_PROCSTAT, &error);
	ASSERT_EQ(0, pipe(ready));

	pid_t holder = fork();

	if (0 == holder)
	{
		tvk_mutex_lock(mutex);
		if (1 != write(ready[1], "x", 1))
			_exit(1);
		sleep(2);
		tvk_mutex_unlock(mutex);
		_exit(0);
	}

	char c;

	ASSERT_EQ(1, read(ready[0], &c, 1));

	int rc = run_child([&] {
		struct sigaction sa = {};

		sa.sa_handler = on_alarm; // no SA_RESTART: the wait fails with EINTR
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, NULL);

		tvk_alarm_on(1);
		tvk_mutex_lock(mutex);

		int fired = (SUCCEED == tvk_alarm_timed_out());

		tvk_mutex_unlock(mutex);

		return fired ? 0 : 1;
	});

	EXPECT_EQ(0, rc);
	waitpid(holder, NULL, 0);
	close(ready[0]);
	close(ready[1]);
	tvk_mutex_destroy(&mutex);
}

TEST_F(Locks, LockAfterTheSetWasRemovedEndsTheProcess)
{
	tvk_mutex_t mutex;
	char *error = NULL;

	tvk_mutex_create(&mutex, TVK_MUTEX_KSTAT, &error);

	int semid = TVK_SEM_LIST_ID;

	ASSERT_EQ(0, semctl(semid, 0, IPC_RMID));

	EXPECT_EXIT(tvk_mutex_lock(mutex), ::testing::ExitedWithCode(1),
			"\\[file:'.*test_mutexs.cpp',line:[0-9]+\\] lock failed: \\[22\\] Invalid argument");

	TVK_SEM_LIST_ID = -1;
	tvk_mutex_destroy(&mutex);
}

// An error path that ends the program with exit() while its locks exist
// removes the set; a forked child that exits leaves its parent's set alone.
TEST_F(Locks, ExitOfTheCreatorRemovesTheSet)
{
	int fds[2];

	ASSERT_EQ(0, pipe(fds));

	int rc = run_child([&]() {
		char *error = NULL;

		close(fds[0]);

		if (SUCCEED != tvk_locks_create(&error))
			return 2;

		int semid = TVK_SEM_LIST_ID;

		if (sizeof(semid) != write(fds[1], &semid, sizeof(semid)))
			return 3;

		if (0 == run_child([]() {
				exit(0);
				return 0;
			}) &&
				!ipcs_lists(semid))
			return 4;

		exit(EXIT_FAILURE);
	});

	int semid = -1;

	close(fds[1]);
	ASSERT_EQ((ssize_t)sizeof(semid), read(fds[0], &semid, sizeof(semid)));
	close(fds[0]);
	EXPECT_EQ(1, rc);
	EXPECT_FALSE(ipcs_lists(semid));
}

} // namespace
