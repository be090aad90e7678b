#ifndef TARVIK_SIGHANDLER_H
#define TARVIK_SIGHANDLER_H

// Signal handlers of the daemon's processes, the crash report and the core
// dump switch.  A process is the main process for the handlers when its pid
// equals sig_parent_pid; forked workers inherit the handlers and see another
// pid.
//
// Implemented in src/libs/tvknix/: sighandler.cpp, fatal.cpp, coredump.cpp;
// the program provides its exit routine.

#include <signal.h>

// the process the handlers treat as the main process, -1 until an installer ran
extern int sig_parent_pid;

// set once the main process has begun to exit, or once a worker was told to
// stop (SIGUSR2); a worker's loop ends on it
extern volatile sig_atomic_t sig_exiting;

// SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR2: termination; SIGILL, SIGFPE,
// SIGSEGV, SIGBUS: crash report; SIGALRM: the timed-out flag.  Records the
// caller as the main process.
void tvk_set_common_signal_handlers(void);

// SIGCHLD (not for stopped children): a dead worker stops the main process
void tvk_set_child_signal_handler(void);

// For a child forked to evaluate one timed item: fatal signals give a crash
// report without the memory map, termination signals end the child at once
// with status 1.  The child never takes itself for the main process.
void tvk_set_metric_thread_signal_handler(void);

// The termination signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR2) and
// SIGCHLD.  daemon_start enters the main entry with them blocked, so that no
// handler runs the exit routine on top of half-done start-up work; the main
// process unblocks them when it enters its wait loop.  Workers inherit the
// blocked mask through the fork and must unblock them first thing in their
// entry, or they would never see SIGUSR2 and SIGHUP.
void tvk_block_signals(void);
void tvk_unblock_signals(void);

// "SIGHUP" ... "SIGUSR2" for the twelve signals the handlers know, "unknown"
// for any other
const char *get_signal_name(int sig);

#define FATAL_INFO_REGISTERS 0x01
#define FATAL_INFO_BACKTRACE 0x02
#define FATAL_INFO_MEMORY_MAP 0x04

// Logs the crash details at critical level; context is the handler's machine
// context (may be null).
void tvk_log_fatal_info(void *context, unsigned int flags);

// core file size limit 0; FAIL is logged ("cannot set resource limit: %s")
int tvk_coredump_disable(void);

// The program's exit routine, called by the main process's termination
// (SUCCEED) and child-death (FAIL) handlers; it does not return.
void tvk_on_exit(int ret);

#endif
