#ifndef TARVIK_DAEMON_H
#define TARVIK_DAEMON_H

// Daemon start, the pid file and the sending and receiving side of run-time
// control.
//
// Implemented in src/libs/tvknix/: daemon.cpp, pid.cpp; the program provides
// its callbacks and child list.

#include "sighandler.h"

#include <stddef.h>
#include <sys/types.h>

// the PidFile value, defined by the program's configuration
extern char *CONFIG_PID_FILE;

// the process that finished detaching: the main process, -1 before
extern int parent_pid;

// Leaves root (unless allow_root; user null means "tarvik"), sets the file
// mask, detaches unless flags hold TASK_FLAG_FOREGROUND, writes and locks the
// pid file, registers daemon_stop, installs the handlers and returns
// MAIN_TARVIK_ENTRY (flags).  Every failure before the main entry is printed
// on standard error and exits with status 1.  The main entry is entered with
// the termination signals and SIGCHLD blocked (see tvk_block_signals).
int daemon_start(int allow_root, const char *user, unsigned int flags);

// registered to run at exit: removes the pid file in the main process only
void daemon_stop(void);

// Opens the pid file (no symbolic link, regular files only), takes a write
// lock over the whole file (opening again while the path names another file
// by then), truncates it and writes the pid; the file stays open and locked.
// SUCCEED, or FAIL after printing the reason.  The process must not open the
// file again: closing any descriptor of it would release the lock.
int create_pid_file(const char *pidfile);

// called by create_pid_file between its open and its lock; null except in
// tests that stop a start there
extern void (*pid_file_opened_hook)(void);

// Reads the pid (above 0) from pidfile.  FAIL with the message in error.
int read_pid_file(const char *pidfile, pid_t *pid, char *error, size_t max_error_len);

// removes the pid file while it is still the one locked, then releases the
// lock and closes it
void drop_pid_file(const char *pidfile);

// -R: sends the packed message (control.h) as a queued SIGUSR1 value to the
// process that holds the lock of CONFIG_PID_FILE.  SUCCEED or FAIL, with the
// outcome printed on standard error.
int tvk_sigusr_send(int flags);

// the SIGUSR1 handler installed by daemon_start
void user1_signal_handler(int sig, siginfo_t *siginfo, void *context);

// The call through which the main process forwards a message to a worker
// (sigqueue); tests point it at a stand-in, so that a wrong target reaches no
// process outside the test.
extern int (*tvk_rtc_forward_signal)(pid_t pid, int sig, const union sigval value);

// callback for run-time control commands not handled here (null by default)
void tvk_set_sigusr_handler(void (*handler)(int flags));

// Callbacks and the child list of the program that links this library.

// the daemon's body
int MAIN_TARVIK_ENTRY(int flags);

// the workers' pids (a slot of 0 is empty) and their count; threads is null
// before the workers are started and once the stop has freed it
extern pid_t *threads;
extern int threads_num;

// maps a worker's 1-based position among the children to its process type
// and number within the type; FAIL past the last child
int get_process_info_by_thread(int local_server_num, unsigned char *local_process_type, int *local_process_num);

void tvk_vc_reset(void);

#endif
