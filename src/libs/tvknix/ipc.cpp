// Fixed System V shared memory segments, created before the workers are forked.
#include "common.h"
#include "log.h"
#include "tvkipc.h"

#include <sys/ipc.h>
#include <sys/shm.h>

int tvk_shm_create(size_t size)
{
	int shm_id;

	if (-1 == (shm_id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot allocate shared memory of size %llu: %s", (unsigned long long)size,
				tvk_strerror(errno));
		return -1;
	}

	return shm_id;
}

int tvk_shm_destroy(int shmid)
{
	if (-1 == shmctl(shmid, IPC_RMID, NULL))
	{
		tvk_error("cannot remove existing shared memory: %s", tvk_strerror(errno));
		return FAIL;
	}

	return SUCCEED;
}
