#ifndef TARVIK_TVKEXEC_H
#define TARVIK_TVKEXEC_H

// Shell commands for the item layer, and the command item handlers.
//
// Implemented in src/libs/tvkexec/execute.cpp (shell commands) and
// src/libs/tvksysinfo/common/system_run.cpp (the handlers).

#include "module.h"

#include <sys/types.h>

// most output tvk_execute collects: one byte under 512 KiB
#define TVK_EXECUTE_OUTPUT_MAX (512 * TVK_KIBIBYTE - 1)

// flag of tvk_execute: a non-zero exit code is a failure
#define TVK_EXIT_CODE_CHECKING_ENABLED 1
#define TVK_EXIT_CODE_CHECKING_DISABLED 0

// Runs command with "/bin/sh -c" in a child that leads its own process group,
// its standard output and error merged in one pipe.  SUCCEED with *output a
// heap text (output may be null: the text is discarded); FAIL or
// TIMEOUT_ERROR with the reason in error and *output null.  A shell that
// cannot be executed fails with "execl() failed: " and the system error; the
// exit codes of commands that started count only with
// TVK_EXIT_CODE_CHECKING_ENABLED.  On a time-out or a failed read or wait the
// whole group gets SIGTERM, then the group and the child SIGKILL after a
// short grace, and the child is reaped (the last wait is bounded too).
// timeout 0 means no limit.
int tvk_execute(
		const char *command, char **output, char *error, size_t max_error_len, int timeout, unsigned char flag);

// Starts command detached (a grandchild adopted by init, standard streams on
// the null device) and returns without waiting for it: SUCCEED, or FAIL when
// the first fork fails.
int tvk_execute_nowait(const char *command);

// Waits until the child has exited or was killed (stopped and continued
// children are waited for again): the wait's result, the pid or -1 with
// errno set; the final status through status when it is not null.
pid_t tvk_waitpid(pid_t pid, int *status);

// command item handlers
int EXECUTE_STR(const char *command, AGENT_RESULT *result);
int EXECUTE_DBL(const char *command, AGENT_RESULT *result);
int EXECUTE_INT(const char *command, AGENT_RESULT *result);
int EXECUTE_USER_PARAMETER(AGENT_REQUEST *request, AGENT_RESULT *result);

// system.run; level is the log level of the "Executing command" line
int system_run(AGENT_REQUEST *request, AGENT_RESULT *result, int level);
int SYSTEM_RUN(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_RUN_LOCAL(AGENT_REQUEST *request, AGENT_RESULT *result);

// log, log.count, logrt, logrt.count, eventlog, eventlog_ext outside active checks
int ONLY_ACTIVE(AGENT_REQUEST *request, AGENT_RESULT *result);

#endif
