// Resizable shared memory: a descriptor whose creation failed holds nothing.
#include "tvktest.h"
#include "mutexs.h"
#include "tvkipc.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// whether the semaphore set still exists
bool set_exists(int sem_id)
{
	struct semid_ds ds;

	return 0 == semctl(sem_id, 0, IPC_STAT, &ds);
}

void copy_nothing(void *dst, size_t size, const void *src)
{
	(void)dst;
	(void)size;
	(void)src;
}

// In a child, so the process-wide lock set of the other tests is not touched.
TEST(ResizableSharedMemory, FailedCreationReleasesTheLock)
{
	pid_t pid = fork();

	if (0 == pid)
	{
		char *errmsg = nullptr;
		tvk_dshm_t shm;
		int code = 0;

		memset(&shm, 0x55, sizeof(shm));

		if (SUCCEED != tvk_locks_create(&errmsg))
			_exit(2);

		int sem_id = TVK_SEM_LIST_ID;

		if (!set_exists(sem_id))
			_exit(7);

		if (FAIL != tvk_dshm_create(&shm, (size_t)1 << 60, TVK_MUTEX_PROCSTAT, copy_nothing, &errmsg))
			code = 3;
		else if (nullptr == errmsg || 0 != strcmp("cannot allocate shared memory", errmsg))
			code = 4;
		else if (-1 != shm.shmid)
			code = 5;
		else if (-1 != TVK_SEM_LIST_ID || set_exists(sem_id))
			code = 6; // the descriptor's lock was the last handle: the set must be gone

		if (-1 != TVK_SEM_LIST_ID)
			semctl(TVK_SEM_LIST_ID, 0, IPC_RMID, 0);

		_exit(code);
	}

	int status;

	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
