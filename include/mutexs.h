#ifndef TARVIK_MUTEXS_H
#define TARVIK_MUTEXS_H

// Inter-process locks: one System V semaphore set created by the main
// process before it forks; a lock handle is the index of its semaphore.
// Locks are taken with undo semantics (a dying holder releases them) and are
// not recursive.
//
// Implemented in src/libs/tvksys/mutexs.cpp.

typedef int tvk_mutex_t;
typedef int tvk_rwlock_t;

#define TVK_MUTEX_NULL -1

typedef enum
{
	TVK_MUTEX_LOG = 0,
	TVK_MUTEX_CACHE,
	TVK_MUTEX_TRENDS,
	TVK_MUTEX_CACHE_IDS,
	TVK_MUTEX_SELFMON,
	TVK_MUTEX_CPUSTATS,
	TVK_MUTEX_DISKSTATS,
	TVK_MUTEX_ITSERVICES,
	TVK_MUTEX_VALUECACHE,
	TVK_MUTEX_VMWARE,
	TVK_MUTEX_SQLITE3,
	TVK_MUTEX_PROCSTAT,
	TVK_MUTEX_PROXY_HISTORY,
	TVK_MUTEX_KSTAT,
	TVK_MUTEX_COUNT // number of names
} tvk_mutex_name_t;

typedef enum
{
	TVK_RWLOCK_CONFIG = 0,
	TVK_RWLOCK_VALUECACHE,
	TVK_RWLOCK_COUNT
} tvk_rwlock_name_t;

// id of the semaphore set, -1 while none was created (0 is a valid id)
extern int TVK_SEM_LIST_ID;

// Creates the set (TVK_MUTEX_COUNT + TVK_RWLOCK_COUNT semaphores, all
// unlocked).  SUCCEED, or FAIL with a heap text in *error.
int tvk_locks_create(char **error);

// always SUCCEED; *mutex = name, counted as one handle of this process
int tvk_mutex_create(tvk_mutex_t *mutex, tvk_mutex_name_t name, char **error);

// A handle of -1 does nothing.  An interrupted wait is repeated; any other
// failure prints "[file:'%s',line:%d] lock failed: %s" (or "unlock failed")
// and ends the process with status 1.
void __tvk_mutex_lock(const char *filename, int line, tvk_mutex_t mutex);
void __tvk_mutex_unlock(const char *filename, int line, tvk_mutex_t mutex);

#define tvk_mutex_lock(mutex) __tvk_mutex_lock(__FILE__, __LINE__, mutex)
#define tvk_mutex_unlock(mutex) __tvk_mutex_unlock(__FILE__, __LINE__, mutex)

// *mutex = -1; the process whose last handle goes removes the whole set
void tvk_mutex_destroy(tvk_mutex_t *mutex);

// always SUCCEED; *rwlock = TVK_MUTEX_COUNT + name
int tvk_rwlock_create(tvk_rwlock_t *rwlock, tvk_rwlock_name_t name, char **error);

tvk_mutex_t tvk_mutex_addr_get(tvk_mutex_name_t name);
tvk_rwlock_t tvk_rwlock_addr_get(tvk_rwlock_name_t name);

#endif
