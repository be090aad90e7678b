#ifndef TARVIK_THREADS_H
#define TARVIK_THREADS_H

// Worker processes: forking, starting, signalling and reaping.
//
// Implemented in src/libs/tvksys/threads.cpp.

#include <sys/types.h>

// threads_flags value: reap this child before the others are sent SIGHUP
#define THREAD_FLAG_WAIT_FIRST 1

// start record of a worker
typedef struct
{
	int server_num; // 1-based position among all children
	int process_num; // number within its process type, from 1
	unsigned char process_type; // PROCESS_TYPE_*
	void *args; // per-type argument
} tvk_thread_args_t;

// A worker entry receives its tvk_thread_args_t* and never returns: it ends
// its process itself.
typedef unsigned int (*tvk_thread_entry_t)(void *args);

// fork() after flushing standard output and standard error
pid_t tvk_fork(void);

// Forks with SIGTERM, SIGUSR2, SIGHUP, SIGINT, SIGQUIT and SIGCHLD blocked
// around the fork; the child gets the default SIGCHLD action.
void tvk_child_fork(pid_t *pid);

// Starts handler (thread_args) in a new child.  SUCCEED with the child's pid
// in *thread, or FAIL when the fork failed ("failed to fork: %s" on standard
// error) with *thread left at 0.
int tvk_thread_start(tvk_thread_entry_t handler, tvk_thread_args_t *thread_args, pid_t *thread);

// Waits for that child: its exit status byte, or FAIL when the wait failed
// or the child was ended by a signal.
int tvk_thread_wait(pid_t thread);

// Signals every listed child (SIGUSR2 when ret is SUCCEED, else SIGHUP),
// reaps those flagged THREAD_FLAG_WAIT_FIRST, sends SIGHUP to the rest and
// reaps them; every slot ends as 0.  Slots of 0 or below are never signalled
// or waited for.  SIGCHLD stays blocked in the calling process.
void tvk_threads_wait(pid_t *threads, const int *threads_flags, int threads_num, int ret);

// the calling process's id
long tvk_get_thread_id(void);

#endif
