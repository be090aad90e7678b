// Resizable shared memory: a descriptor names the current segment; a writer
// replaces it by a larger copy and readers re-attach when it moved.
#include "common.h"
#include "log.h"
#include "tvkipc.h"

#include <sys/ipc.h>
#include <sys/shm.h>

// Keeps one segment id, a size and a lock in a descriptor, while each process holds its own
// reference with the address where it attached. tvk_dshm_realloc fills a new segment through
// copy_func and only then changes the id. tvk_dshm_validate_ref compares ids and attaches again if
// they differ. Neither function takes the lock, so callers must bracket them with tvk_dshm_lock
// and tvk_dshm_unlock.
#define SHM_ATTACH_FAILED ((void *)-1)

int tvk_dshm_create(
		tvk_dshm_t *shm, size_t shm_size, tvk_mutex_name_t mutex, tvk_shm_copy_func_t copy_func, char **errmsg)
{
	int ret = FAIL;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() size:%llu", __func__, (unsigned long long)shm_size);

	// no segment until one is created, also for the log line on the way out
	shm->shmid = -1;

	if (SUCCEED != tvk_mutex_create(&shm->lock, mutex, errmsg))
		goto out;

	// Size 0 is allowed: the id stays -1 and the first tvk_dshm_realloc creates the segment.
	if (0 < shm_size && -1 == (shm->shmid = tvk_shm_create(shm_size)))
	{
		// a descriptor that failed is never destroyed: its lock goes now
		tvk_mutex_destroy(&shm->lock);
		*errmsg = tvk_strdup(*errmsg, "cannot allocate shared memory");
		goto out;
	}

	shm->size = shm_size;
	shm->copy_func = copy_func;

	ret = SUCCEED;
out:
	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s shmid:%d", __func__, tvk_result_string(ret), shm->shmid);

	return ret;
}

int tvk_dshm_destroy(tvk_dshm_t *shm, char **errmsg)
{
	int ret = FAIL;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() shmid:%d", __func__, shm->shmid);

	tvk_mutex_destroy(&shm->lock);

	if (-1 != shm->shmid)
	{
		// IPC_RMID only marks the segment; it disappears once the last process has detached.
		if (-1 == shmctl(shm->shmid, IPC_RMID, NULL))
		{
			*errmsg = tvk_dsprintf(*errmsg, "cannot remove shared memory: %s", tvk_strerror(errno));
			goto out;
		}

		shm->shmid = -1;
	}

	ret = SUCCEED;
out:
	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(ret));

	return ret;
}

void tvk_dshm_lock(tvk_dshm_t *shm)
{
	tvk_mutex_lock(shm->lock);
}

void tvk_dshm_unlock(tvk_dshm_t *shm)
{
	tvk_mutex_unlock(shm->lock);
}

int tvk_dshm_realloc(tvk_dshm_t *shm, size_t size, char **errmsg)
{
	int shmid = -1, ret = FAIL;
	void *addr_old = NULL, *addr;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() shmid:%d size:%llu", __func__, shm->shmid, (unsigned long long)size);

	// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
	size = (size + 7) & ~(size_t)7;

	if (-1 != shm->shmid && SHM_ATTACH_FAILED == (addr_old = shmat(shm->shmid, NULL, 0)))
	{
		// The failure value is not NULL, so without this reset the cleanup would try to detach it.
		addr_old = NULL;
		*errmsg = tvk_dsprintf(*errmsg, "cannot attach current shared memory: %s", tvk_strerror(errno));
		goto out;
	}

	if (-1 == (shmid = tvk_shm_create(size)))
	{
		*errmsg = tvk_strdup(*errmsg, "cannot allocate shared memory");
		goto out;
	}

	if (SHM_ATTACH_FAILED == (addr = shmat(shmid, NULL, 0)))
	{
		*errmsg = tvk_dsprintf(*errmsg, "cannot attach new shared memory: %s", tvk_strerror(errno));
		goto out;
	}

	// When there was no segment yet, copy_func gets NULL as the old address and must cope with it.
	// shm->size still holds the old size at this point.
	shm->copy_func(addr, size, addr_old);

	if (-1 == shmdt(addr))
	{
		*errmsg = tvk_strdup(*errmsg, "cannot detach from new shared memory");
		goto out;
	}

	// The old segment stays readable for processes still attached to it, including this one until
	// the cleanup.
	if (-1 != shm->shmid && SUCCEED != tvk_shm_destroy(shm->shmid))
	{
		*errmsg = tvk_strdup(*errmsg, "cannot detach from old shared memory");
		goto out;
	}

	// Changed only after every step has succeeded, so on failure the descriptor keeps its old id
	// and size.
	shm->size = size;
	shm->shmid = shmid;

	ret = SUCCEED;
out:
	// the descriptor still names the old segment: a new one nobody will ever use must not stay behind
	if (SUCCEED != ret && -1 != shmid)
		shmctl(shmid, IPC_RMID, NULL);

	if (NULL != addr_old)
		shmdt(addr_old);

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s shmid:%d", __func__, tvk_result_string(ret), shm->shmid);

	return ret;
}

int tvk_dshm_validate_ref(const tvk_dshm_t *shm, tvk_dshm_ref_t *shm_ref, char **errmsg)
{
	int ret = FAIL;

	tarvik_log(LOGLEVEL_TRACE, "In %s() shmid:%d refid:%d", __func__, shm->shmid, shm_ref->shmid);

	// Also true when both ids are -1, so success does not guarantee an attached address.
	if (shm->shmid == shm_ref->shmid)
	{
		ret = SUCCEED;
		goto out;
	}

	if (-1 != shm_ref->shmid)
	{
		if (-1 == shmdt(shm_ref->addr))
		{
			*errmsg = tvk_dsprintf(*errmsg, "cannot detach shared memory: %s", tvk_strerror(errno));
			goto out;
		}

		// Cleared before attaching, so that a failed shmat leaves an empty reference and the next
		// call does not detach the old address twice.
		shm_ref->addr = NULL;
		shm_ref->shmid = -1;
	}

	if (SHM_ATTACH_FAILED == (shm_ref->addr = shmat(shm->shmid, NULL, 0)))
	{
		*errmsg = tvk_dsprintf(*errmsg, "cannot attach shared memory: %s", tvk_strerror(errno));
		shm_ref->addr = NULL;
		goto out;
	}

	// Recorded only after a successful attach; otherwise the next call would take the reference
	// for current.
	shm_ref->shmid = shm->shmid;

	ret = SUCCEED;
out:
	tarvik_log(LOGLEVEL_TRACE, "End of %s():%s", __func__, tvk_result_string(ret));

	return ret;
}
