// A small daemon built the way the agent is: daemon_start, a main entry that
// forks collector #1, listeners #1 and #2 and active checks #1, run-time
// control with -R, titles and the pid file.
//
//   tvknix_daemon -P pidfile [-L logfile | -K] [-f] [-A] [-U user] [-D level]
//                 [-S seconds] [-C] [-R runtime-option]
//
// -K logs to the console, -S sleeps that long in the middle of starting the
// workers, -C makes listener #2 crash with SIGSEGV once it has started.
#include "common.h"
#include "cfg.h"
#include "control.h"
#include "daemon.h"
#include "log.h"
#include "mutexs.h"
#include "setproctitle.h"
#include "threads.h"

#include <sys/wait.h>
#include <unistd.h>

pid_t *threads = NULL;
int threads_num = 0;
static int *threads_flags = NULL;

static int log_level = LOGLEVEL_WARNING;
static int start_delay = 0;
static int crash = 0;

int get_process_info_by_thread(int local_server_num, unsigned char *local_process_type, int *local_process_num)
{
	static const struct
	{
		unsigned char type;
		int num;
	} layout[] = {{PROCESS_TYPE_COLLECTOR, 1}, {PROCESS_TYPE_LISTENER, 1}, {PROCESS_TYPE_LISTENER, 2},
			{PROCESS_TYPE_ACTIVE_CHECKS, 1}};

	if (1 > local_server_num || (int)(sizeof(layout) / sizeof(layout[0])) < local_server_num)
		return FAIL;

	*local_process_type = layout[local_server_num - 1].type;
	*local_process_num = layout[local_server_num - 1].num;

	return SUCCEED;
}

static unsigned int worker_entry(void *a)
{
	const tvk_thread_args_t *args = (const tvk_thread_args_t *)a;
	const char *type = get_process_type_string(args->process_type);

	// the mask of the main process's start-up came along with the fork
	tvk_unblock_signals();

	tarvik_log(LOGLEVEL_INFO, "%s #%d started [%s #%d]", get_program_type_string(program_type), args->server_num,
			type, args->process_num);

	if (0 != crash && PROCESS_TYPE_LISTENER == args->process_type && 2 == args->process_num)
		*(volatile int *)NULL = 1;

	while (0 == sig_exiting)
	{
		if (PROCESS_TYPE_LISTENER == args->process_type)
			tvk_setproctitle("%s #%d [waiting for connection]", type, args->process_num);
		else if (PROCESS_TYPE_COLLECTOR == args->process_type)
			tvk_setproctitle("%s [idle 1 sec]", type);
		else
			tvk_setproctitle("%s #%d [idle 1 sec]", type, args->process_num);

		sleep(1);
	}

	tvk_setproctitle("%s #%d [terminated]", type, args->process_num);

	for (;;)
		sleep(60);
}

int MAIN_TARVIK_ENTRY(int flags)
{
	char *error = NULL;
	pid_t pid;

	(void)flags;

	if (SUCCEED != tvk_locks_create(&error))
	{
		tvk_error("cannot create locks: %s", error);
		exit(EXIT_FAILURE);
	}

	if (SUCCEED != tarvik_open_log(CONFIG_LOG_TYPE, log_level, CONFIG_LOG_FILE, &error))
	{
		tvk_error("cannot open log: %s", error);
		exit(EXIT_FAILURE);
	}

	if (SUCCEED != tvk_coredump_disable())
		exit(EXIT_FAILURE);

	threads_num = 4;
	threads = (pid_t *)tvk_calloc(NULL, (size_t)threads_num, sizeof(pid_t));
	threads_flags = (int *)tvk_calloc(NULL, (size_t)threads_num, sizeof(int));

	tarvik_log(LOGLEVEL_INFO, "agent #0 started [main process]");

	for (int i = 1; i <= threads_num; i++)
	{
		tvk_thread_args_t args;

		memset(&args, 0, sizeof(args));
		args.server_num = i;

		if (SUCCEED != get_process_info_by_thread(i, &args.process_type, &args.process_num))
		{
			THIS_SHOULD_NEVER_HAPPEN;
			exit(EXIT_FAILURE);
		}

		tvk_thread_start(worker_entry, &args, &threads[i - 1]);
		tarvik_log(LOGLEVEL_INFO, "worker #%d forked (PID:%d)", i, (int)threads[i - 1]);

		if (1 == i && 0 != start_delay)
			sleep((unsigned int)start_delay);
	}

	tvk_unblock_signals();

	for (;;)
	{
		int status;

		if (-1 == (pid = wait(&status)))
		{
			if (EINTR == errno)
				continue;

			tarvik_log(LOGLEVEL_ERROR, "failed to wait on child processes: %s", tvk_strerror(errno));
			break;
		}

		// reaped here rather than in the handler: the same stop
		for (int i = 0; i < threads_num; i++)
		{
			if (pid == threads[i])
				threads[i] = 0;
		}

		tarvik_log(LOGLEVEL_CRITICAL, "One child process died (PID:%d,exitcode/signal:%d). Exiting ...", (int)pid,
				WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
		sig_exiting = 1;
		tvk_on_exit(FAIL);
	}

	tvk_on_exit(FAIL);

	return FAIL;
}

void tvk_on_exit(int ret)
{
	tarvik_log(LOGLEVEL_DEBUG, "tvk_on_exit() called");

	if (NULL != threads)
	{
		pid_t *list = threads;

		tvk_threads_wait(list, threads_flags, threads_num, ret);

		// run-time control must not forward to the freed list
		threads = NULL;
		tvk_free(list);
		tvk_free(threads_flags);
	}

	tarvik_log(LOGLEVEL_INFO, "test daemon stopped");
	tarvik_close_log();
	setproctitle_free_env();

	exit(SUCCEED == ret ? EXIT_SUCCESS : EXIT_FAILURE);
}

int main(int argc, char **argv)
{
	int opt, allow_root = 0;
	unsigned int flags = 0;
	const char *user = NULL, *rtc = NULL;

	argv = setproctitle_save_env(argc, argv);
	progname = "tvknix_daemon";
	CONFIG_LOG_TYPE = LOGTYPE_FILE;

	while (-1 != (opt = getopt(argc, argv, "P:L:KfAU:D:S:CR:")))
	{
		switch (opt)
		{
			// the argument strings go with setproctitle_free_env before the exit hook runs
			case 'P':
				CONFIG_PID_FILE = tvk_strdup(CONFIG_PID_FILE, optarg);
				break;
			case 'L':
				CONFIG_LOG_FILE = tvk_strdup(CONFIG_LOG_FILE, optarg);
				break;
			case 'K':
				CONFIG_LOG_TYPE = LOGTYPE_CONSOLE;
				break;
			case 'f':
				flags |= TASK_FLAG_FOREGROUND;
				break;
			case 'A':
				allow_root = 1;
				break;
			case 'U':
				user = optarg;
				break;
			case 'D':
				log_level = atoi(optarg);
				break;
			case 'S':
				start_delay = atoi(optarg);
				break;
			case 'C':
				crash = 1;
				break;
			case 'R':
				rtc = optarg;
				break;
			default:
				return EXIT_FAILURE;
		}
	}

	if (NULL == CONFIG_PID_FILE)
	{
		tvk_error("-P is required");
		return EXIT_FAILURE;
	}

	if (NULL != rtc)
	{
		int message;

		if (SUCCEED != parse_rtc_options(rtc, program_type, &message))
			return EXIT_FAILURE;

		return SUCCEED == tvk_sigusr_send(message) ? EXIT_SUCCESS : EXIT_FAILURE;
	}

	return daemon_start(allow_root, user, flags);
}
