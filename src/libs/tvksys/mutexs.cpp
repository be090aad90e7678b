// Inter-process locks over one System V semaphore set.
#include "common.h"
#include "mutexs.h"
#include "log.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

// Linux leaves the semctl argument union to the caller.
union semun
{
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

int TVK_SEM_LIST_ID = -1;

// handles this process created and has not destroyed; a forked child starts
// with its parent's count
static unsigned char mutexes = 0;

#define TVK_SEM_COUNT (TVK_MUTEX_COUNT + TVK_RWLOCK_COUNT)

static pid_t locks_creator = 0;

// A program that ends through exit() on an error path (an option or TLS
// setting refused after the locks exist) must not leave its set behind.
static void locks_remove_at_exit(void)
{
	if (-1 == TVK_SEM_LIST_ID || getpid() != locks_creator)
		return;

	semctl(TVK_SEM_LIST_ID, 0, IPC_RMID, 0);
	TVK_SEM_LIST_ID = -1;
}

int tvk_locks_create(char **error)
{
	if (-1 == (TVK_SEM_LIST_ID = semget(IPC_PRIVATE, TVK_SEM_COUNT, 0600)))
	{
		*error = tvk_dsprintf(*error, "cannot create semaphore set: %s", tvk_strerror(errno));
		return FAIL;
	}

	if (0 == locks_creator)
		atexit(locks_remove_at_exit);

	locks_creator = getpid();

	union semun semopts;

	semopts.val = 1;

	for (int i = 0; i < TVK_SEM_COUNT; i++)
	{
		if (-1 != semctl(TVK_SEM_LIST_ID, i, SETVAL, semopts))
			continue;

		*error = tvk_dsprintf(*error, "cannot initialize semaphore: %s", tvk_strerror(errno));

		if (-1 == semctl(TVK_SEM_LIST_ID, 0, IPC_RMID, 0))
			tvk_error("cannot remove semaphore set %d: %s", TVK_SEM_LIST_ID, tvk_strerror(errno));

		TVK_SEM_LIST_ID = -1;

		return FAIL;
	}

	return SUCCEED;
}

int tvk_mutex_create(tvk_mutex_t *mutex, tvk_mutex_name_t name, char **error)
{
	(void)error;

	mutexes++;
	*mutex = name;

	return SUCCEED;
}

int tvk_rwlock_create(tvk_rwlock_t *rwlock, tvk_rwlock_name_t name, char **error)
{
	(void)error;

	mutexes++;
	*rwlock = TVK_MUTEX_COUNT + name;

	return SUCCEED;
}

static void mutex_op(const char *filename, int line, tvk_mutex_t mutex, short op, const char *what)
{
	if (TVK_MUTEX_NULL == mutex)
		return;

	struct sembuf sem_lock;

	sem_lock.sem_num = (unsigned short)mutex;
	sem_lock.sem_op = op;
	sem_lock.sem_flg = SEM_UNDO;

	while (-1 == semop(TVK_SEM_LIST_ID, &sem_lock, 1))
	{
		if (EINTR == errno)
			continue;

		tvk_error("[file:'%s',line:%d] %s failed: %s", filename, line, what, tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}
}

void __tvk_mutex_lock(const char *filename, int line, tvk_mutex_t mutex)
{
	mutex_op(filename, line, mutex, -1, "lock");
}

void __tvk_mutex_unlock(const char *filename, int line, tvk_mutex_t mutex)
{
	mutex_op(filename, line, mutex, 1, "unlock");
}

void tvk_mutex_destroy(tvk_mutex_t *mutex)
{
	// a handle that was never created must not spend another handle's count
	if (TVK_MUTEX_NULL == *mutex)
		return;

	if (0 < mutexes && 0 == --mutexes && -1 != TVK_SEM_LIST_ID)
	{
		if (-1 == semctl(TVK_SEM_LIST_ID, 0, IPC_RMID, 0))
			tvk_error("cannot remove semaphore set %d: %s", TVK_SEM_LIST_ID, tvk_strerror(errno));

		TVK_SEM_LIST_ID = -1;
	}

	*mutex = TVK_MUTEX_NULL;
}

tvk_mutex_t tvk_mutex_addr_get(tvk_mutex_name_t name)
{
	return name;
}

tvk_rwlock_t tvk_rwlock_addr_get(tvk_rwlock_name_t name)
{
	return TVK_MUTEX_COUNT + name;
}
