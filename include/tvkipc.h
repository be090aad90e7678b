#ifndef TARVIK_TVKIPC_H
#define TARVIK_TVKIPC_H

// System V shared memory: fixed segments inherited by forked workers, and
// resizable segments named by a descriptor in shared memory that the writer
// replaces by a larger one under the descriptor's lock.
//
// Implemented in src/libs/tvknix/: ipc.cpp, dshm.cpp.

#include "mutexs.h"

#include <stddef.h>

// fills the new segment dst of size bytes from the old contents src (null
// when there was no segment before)
typedef void (*tvk_shm_copy_func_t)(void *dst, size_t size, const void *src);

// the descriptor, kept where all processes see it
typedef struct
{
	int shmid; // current segment, -1 when none
	size_t size; // its size in bytes
	tvk_shm_copy_func_t copy_func;
	tvk_mutex_t lock;
} tvk_dshm_t;

// one process's attachment, kept in its own memory
typedef struct
{
	int shmid; // the attached segment, -1 when none
	void *addr; // where it is attached, null when none
} tvk_dshm_ref_t;

// a new private segment (mode 0600), or -1 after a critical log line
int tvk_shm_create(size_t size);

// marks the segment for removal; FAIL is printed on standard error
int tvk_shm_destroy(int shmid);

// All dshm functions return SUCCEED or FAIL with a heap text in *errmsg.
int tvk_dshm_create(
		tvk_dshm_t *shm, size_t shm_size, tvk_mutex_name_t mutex, tvk_shm_copy_func_t copy_func, char **errmsg);
int tvk_dshm_destroy(tvk_dshm_t *shm, char **errmsg);

void tvk_dshm_lock(tvk_dshm_t *shm);
void tvk_dshm_unlock(tvk_dshm_t *shm);

// Replaces the segment by one of size bytes (rounded up to a multiple of 8)
// filled by copy_func; the caller holds the lock.  After a failure the
// descriptor still names the old segment and no new segment is left.
int tvk_dshm_realloc(tvk_dshm_t *shm, size_t size, char **errmsg);

// Attaches shm_ref to the descriptor's current segment when it moved; the
// caller holds the lock.
int tvk_dshm_validate_ref(const tvk_dshm_t *shm, tvk_dshm_ref_t *shm_ref, char **errmsg);

#endif
