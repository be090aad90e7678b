// tarvik_agentd: options and modes, the daemon's start-up, its workers and
// its stop.
#include "common.h"
#include "active_checks.h"
#include "agent_conf.h"
#include "alias.h"
#include "cfg.h"
#include "comms.h"
#include "control.h"
#include "daemon.h"
#include "listener.h"
#include "log.h"
#include "mutexs.h"
#include "setproctitle.h"
#include "sighandler.h"
#include "stats.h"
#include "sysinfo.h"
#include "threads.h"
#include "tls.h"
#include "tvkgetopt.h"
#include "tvkmodules.h"

#include <sys/wait.h>
#include <unistd.h>

// Reads the command line and either does a one-off task, such as printing or testing items or
// sending a runtime command, or starts the daemon. The daemon's main process sets up locks, log,
// modules, the listening socket and the shared collector data before it forks, so that the workers
// inherit them. After that it only waits: the death of any worker stops the whole agent. Every
// later stop or failed start goes through tvk_free_service_resources, which ends the workers
// before it frees what they use.
#define TVK_DEFAULT_CONFIG_FILE "/etc/tarvik/tarvik_agentd.conf"

const char *progname = NULL;
const char *title_message = "tarvik_agentd (daemon)";
const char *syslog_app_name = "tarvik_agentd";
unsigned char program_type = PROGRAM_BIT_AGENTD;

const char *usage_message[] = {"[-c config-file]", NULL, "[-c config-file]", "-p", NULL, "[-c config-file]",
		"-t item-key", NULL, "[-c config-file]", "-R runtime-option", NULL, "-h", NULL, "-V", NULL, NULL};

const char *help_message[] = {"A Tarvik daemon for monitoring of various server parameters.", "",
		"Options:", "  -c --config config-file        Path to the configuration file",
		"                                 (default: \"" TVK_DEFAULT_CONFIG_FILE "\")",
		"  -f --foreground                Run Tarvik agent in foreground",
		"  -p --print                     Print known items and exit",
		"  -t --test item-key             Test specified item and exit",
		"  -R --runtime-control runtime-option   Perform administrative functions", "",
		"    Runtime control options:",
		"      log_level_increase=target  Increase log level, affects all processes if",
		"                                 target is not specified",
		"      log_level_decrease=target  Decrease log level, affects all processes if",
		"                                 target is not specified",
		"      logfile_redirect           Redirect stdout and stderr to the new logfile", "",
		"      Log level control targets:",
		"        process-type             All processes of specified type (active checks,",
		"                                 collector, listener)",
		"        process-type,N           Process type and number (e.g., listener,3)",
		"        pid                      Process identifier, up to 65535. For larger",
		"                                 values specify target as \"process-type,N\"", "",
		"  -h --help                      Display this help message",
		"  -V --version                   Display version number", "",
		"Default loadable module location:", "  LoadModulePath                 \"/usr/local/tarvik/lib/modules\"",
		"", "Example: tarvik_agentd -c " TVK_DEFAULT_CONFIG_FILE, NULL};

// The last field ties each long name to its short letter. The entry without a name ends the table,
// also for the check for repeated options in main.
static const struct tvk_option longopts[] = {{"config", 1, NULL, 'c'}, {"foreground", 0, NULL, 'f'},
		{"help", 0, NULL, 'h'}, {"version", 0, NULL, 'V'}, {"print", 0, NULL, 'p'}, {"test", 1, NULL, 't'},
		{"runtime-control", 1, NULL, 'R'}, {NULL, 0, NULL, 0}};

// A colon marks an option with an argument and has to agree with the table above.
static char shortopts[] = "c:hVpt:fR:";

// These three tell a process who it is. The main process keeps the values given here; each worker
// sets its own after the fork.
unsigned char process_type = PROCESS_TYPE_UNKNOWN;
int process_num = 0;
int server_num = 0;

// Worker pids, with server number n in slot n - 1. A slot of 0 holds no running worker.
pid_t *threads = NULL;
int threads_num = 0;
static int *threads_flags = NULL;

// the parent's listening sockets, inherited by every listener
static tvk_socket_t listen_sock;

// Numbers run through the collectors, then the listeners, then the active checks. With 1, 3 and 2
// of them, number 3 is above 1 but within 1 + 3 = 4, so it is listener 3 - 4 + 3 = 2. A type with
// no forks takes up no numbers, and a number past the last worker fails.
int get_process_info_by_thread(int local_server_num, unsigned char *local_process_type, int *local_process_num)
{
	int server_count = 0;

	// 0 is the main process
	if (0 >= local_server_num)
		return FAIL;

	if (local_server_num <= (server_count += CONFIG_COLLECTOR_FORKS))
	{
		*local_process_type = PROCESS_TYPE_COLLECTOR;
		*local_process_num = local_server_num - server_count + CONFIG_COLLECTOR_FORKS;
	}
	else if (local_server_num <= (server_count += CONFIG_PASSIVE_FORKS))
	{
		*local_process_type = PROCESS_TYPE_LISTENER;
		*local_process_num = local_server_num - server_count + CONFIG_PASSIVE_FORKS;
	}
	else if (local_server_num <= (server_count += CONFIG_ACTIVE_FORKS))
	{
		*local_process_type = PROCESS_TYPE_ACTIVE_CHECKS;
		*local_process_num = local_server_num - server_count + CONFIG_ACTIVE_FORKS;
	}
	else
		return FAIL;

	return SUCCEED;
}

void tvk_vc_reset(void)
{
}

static void tvk_free_service_resources(int ret)
{
	// Still NULL when the start failed before any worker was forked. The workers have to be gone
	// before the shared data below is released.
	if (NULL != threads)
	{
		tvk_threads_wait(threads, threads_flags, threads_num, ret);
		tvk_free(threads);
		tvk_free(threads_flags);
	}

	free_metrics();
	alias_list_free();
	free_collector_data();
	tvk_unload_modules();

	tarvik_log(LOGLEVEL_INFO, "Tarvik Agent stopped. Tarvik %s (revision %s).", TVK_VERSION, TVK_REVISION);

	// Closed last, as the steps above may still write to the log.
	tarvik_close_log();
}

// Does not return. The result passed in decides the exit status, and is also handed to the wait
// for the workers.
void tvk_on_exit(int ret)
{
	tarvik_log(LOGLEVEL_DEBUG, "tvk_on_exit() called");

	tvk_free_service_resources(ret);

	setproctitle_free_env();

	// a supervisor must be able to tell a worker's death from a requested stop
	exit(SUCCEED == ret ? EXIT_SUCCESS : EXIT_FAILURE);
}

// For failures once the log is open. It may run with only some workers started; the slots of the
// others are still 0.
static void start_failed(void)
{
	tvk_free_service_resources(FAIL);
	exit(EXIT_FAILURE);
}

// A child that ends is normally seen first by the child-exit handler, which
// stops the agent.  Should the wait below see it instead, the stop takes the
// same road; the child is only looked at, not reaped, until its slot is
// cleared, so that its pid cannot be reused and then signalled.
static void child_died(const siginfo_t *info)
{
	// Blocked first, so that a signal handler cannot begin a second stop while this one runs.
	tvk_block_signals();
	sig_exiting = 1;

	for (int i = 0; NULL != threads && i < threads_num; i++)
	{
		if (info->si_pid == threads[i])
			threads[i] = 0;
	}

	// Collects the dead child, which the wait with WNOWAIT had left in place.
	tvk_thread_wait(info->si_pid);

	tarvik_log(LOGLEVEL_CRITICAL, "One child process died (PID:%d,exitcode/signal:%d). Exiting ...",
			(int)info->si_pid, info->si_status);

	tvk_on_exit(FAIL);
}

// Does not return: a dead child and a failed wait both end in tvk_on_exit.
static void wait_for_children(void)
{
	siginfo_t info;

	// the start is over: stop requests and deaths of workers may now run their handlers
	tvk_unblock_signals();

	for (;;)
	{
		memset(&info, 0, sizeof(info));

		// WEXITED covers normal exits and deaths by signal. As child_died does not come back, the
		// lines below see only a failed wait and its errno.
		if (0 == waitid(P_ALL, 0, &info, WEXITED | WNOWAIT))
			child_died(&info);

		// A signal handler merely interrupted the wait, so it starts again.
		if (EINTR == errno)
			continue;

		tarvik_log(LOGLEVEL_ERROR, "failed to wait on child processes: %s", tvk_strerror(errno));
		break;
	}

	THIS_SHOULD_NEVER_HAPPEN;

	// no worker can be watched any more: this is no normal stop
	tvk_block_signals();
	sig_exiting = 1;
	tvk_on_exit(FAIL);
}

static void start_workers(void)
{
	int active_num = 0;

	// Must be the same sum that get_process_info_by_thread counts through, or the loop below would
	// meet a number without a type.
	threads_num = CONFIG_COLLECTOR_FORKS + CONFIG_PASSIVE_FORKS + CONFIG_ACTIVE_FORKS;
	// Zeroed, so that slots without a worker can be told apart if the start breaks off halfway.
	threads = (pid_t *)tvk_calloc(threads, (size_t)threads_num, sizeof(pid_t));
	threads_flags = (int *)tvk_calloc(threads_flags, (size_t)threads_num, sizeof(int));

	tarvik_log(LOGLEVEL_INFO, "agent #0 started [main process]");

	// Starts at 1 because server number 0 is the main process.
	for (int i = 1; i <= threads_num; i++)
	{
		tvk_thread_args_t *thread_args = NULL;
		tvk_thread_entry_t entry;

		thread_args = (tvk_thread_args_t *)tvk_malloc(thread_args, sizeof(tvk_thread_args_t));

		if (FAIL == get_process_info_by_thread(i, &thread_args->process_type, &thread_args->process_num))
		{
			THIS_SHOULD_NEVER_HAPPEN;
			exit(EXIT_FAILURE);
		}

		thread_args->server_num = i;
		thread_args->args = NULL;

		switch (thread_args->process_type)
		{
			case PROCESS_TYPE_COLLECTOR:
				entry = collector_thread;
				break;
			case PROCESS_TYPE_LISTENER:
				entry = listener_thread;
				// The address of a static variable, so it stays good in the forked listener.
				thread_args->args = &listen_sock;
				break;
			case PROCESS_TYPE_ACTIVE_CHECKS:
				entry = active_checks_thread;
				// Advances only for active checks, so each gets its own entry whatever number of
				// workers came before it.
				thread_args->args = &CONFIG_ACTIVE_ARGS[active_num++];
				break;
			default:
				THIS_SHOULD_NEVER_HAPPEN;
				exit(EXIT_FAILURE);
		}

		if (SUCCEED != tvk_thread_start(entry, thread_args, &threads[i - 1]))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "cannot start %s #%d: %s",
					get_process_type_string(thread_args->process_type), thread_args->process_num,
					tvk_strerror(errno));
			// Freed here because start_failed does not return.
			tvk_free(thread_args);
			start_failed();
		}

		// The worker has its own copy from the fork, so each side frees one.
		tvk_free(thread_args);
	}
}

int MAIN_TARVIK_ENTRY(int flags)
{
	char *error = NULL;

	if (0 != (flags & TASK_FLAG_FOREGROUND))
	{
		printf("Starting Tarvik Agent [%s]. Tarvik %s (revision %s).\nPress Ctrl+C to exit.\n\n", CONFIG_HOSTNAME,
				TVK_VERSION, TVK_REVISION);
	}

	// The locks come before the log. Up to the point where the log is open, errors go through
	// tvk_error and the process exits directly.
	if (SUCCEED != tvk_locks_create(&error))
	{
		tvk_error("cannot create locks: %s", error);
		tvk_free(error);
		exit(EXIT_FAILURE);
	}

	if (SUCCEED != tarvik_open_log(CONFIG_LOG_TYPE, CONFIG_LOG_LEVEL, CONFIG_LOG_FILE, &error))
	{
		tvk_error("cannot open log: %s", error);
		tvk_free(error);
		exit(EXIT_FAILURE);
	}

	tarvik_log(LOGLEVEL_INFO, "Starting Tarvik Agent [%s]. Tarvik %s (revision %s).", CONFIG_HOSTNAME, TVK_VERSION,
			TVK_REVISION);

	tarvik_log(LOGLEVEL_INFO, "**** Enabled features ****");
	tarvik_log(LOGLEVEL_INFO, "IPv6 support:           NO");
	tarvik_log(LOGLEVEL_INFO, "TLS support:           YES");
	tarvik_log(LOGLEVEL_INFO, "Web monitoring:         NO");
	tarvik_log(LOGLEVEL_INFO, "**************************");

	tarvik_log(LOGLEVEL_INFO, "using configuration file: %s", CONFIG_FILE);

	// Comes before the TLS set-up, since a core file would write the process's memory to disk.
	if (SUCCEED != tvk_coredump_disable())
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot disable core dump, exiting...");
		start_failed();
	}

	if (FAIL == tvk_load_modules(CONFIG_LOAD_MODULE_PATH, CONFIG_LOAD_MODULE, CONFIG_TIMEOUT, 1))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "loading modules failed, exiting...");
		start_failed();
	}

	// Opened once, before the fork, so that all listeners accept on the same socket. Without
	// listeners no port is opened.
	if (0 != CONFIG_PASSIVE_FORKS)
	{
		if (FAIL == tvk_tcp_listen(&listen_sock, CONFIG_LISTEN_IP, (unsigned short)CONFIG_LISTEN_PORT))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "listener failed: %s", tvk_socket_strerror());
			start_failed();
		}
	}

	// Has to precede start_workers: a segment attached after the fork would be unknown to the
	// workers.
	if (SUCCEED != init_collector_data(&error))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot initialize collector: %s", error);
		tvk_free(error);
		start_failed();
	}

	tvk_free_config();

	tvk_tls_init_parent();

	start_workers();

	wait_for_children();

	return SUCCEED;
}

int main(int argc, char **argv)
{
	static TVK_TASK_EX t = {TVK_TASK_START, 0, 0};
	// Indexed by the option letter; it serves the checks for repeated and conflicting options
	// after the loop.
	unsigned int opt_count[256] = {0};
	char *test_key = NULL;
	int ch, opt_index, ret = SUCCEED, stop = 0;

	// Comes first, because everything below reads the arguments through the pointer returned here.
	argv = setproctitle_save_env(argc, argv);
	progname = get_program_name(argv[0]);

	while (0 == stop && -1 != (ch = tvk_getopt_long(argc, argv, shortopts, longopts, &opt_index)))
	{
		opt_count[(unsigned char)ch]++;

		switch (ch)
		{
			case 'c':
				// The first path is kept. A second one is not an error yet, but the count makes it
				// one after the loop.
				if (NULL == CONFIG_FILE)
					CONFIG_FILE = tvk_strdup(CONFIG_FILE, tvk_optarg);
				break;
			case 'f':
				t.flags |= TASK_FLAG_FOREGROUND;
				break;
			case 'p':
				// The first of -p and -t sets the task; using both is refused after the loop.
				if (TVK_TASK_START == t.task)
					t.task = TVK_TASK_PRINT_SUPPORTED;
				break;
			case 't':
				if (TVK_TASK_START == t.task)
				{
					t.task = TVK_TASK_TEST_METRIC;
					test_key = tvk_strdup(test_key, tvk_optarg);
				}
				break;
			case 'R':
				if (SUCCEED != parse_rtc_options(tvk_optarg, program_type, &t.data))
					exit(EXIT_FAILURE);

				t.task = TVK_TASK_RUNTIME_CONTROL;
				break;
			case 'h':
				// Help and version end the parsing and skip the checks below, so they work even
				// beside faulty options.
				t.task = TVK_TASK_SHOW_HELP;
				stop = 1;
				break;
			case 'V':
				t.task = TVK_TASK_SHOW_VERSION;
				stop = 1;
				break;
			default:
				t.task = TVK_TASK_SHOW_USAGE;
				stop = 1;
				break;
		}
	}

	if (0 == stop)
	{
		for (int i = 0; NULL != longopts[i].name; i++)
		{
			ch = longopts[i].val;

			if ('h' == ch || 'V' == ch)
				continue;

			// Looks at the short letter, so "-f --foreground" counts as 2 and is refused just like
			// "-f -f".
			if (1 < opt_count[(unsigned char)ch])
			{
				tvk_error("option \"-%c\" or \"--%s\" specified multiple times", ch, longopts[i].name);
				ret = FAIL;
			}
		}

		// At most one of the three modes may be given: "-p -t key" adds up to 2 and fails.
		if (SUCCEED == ret &&
				1 < opt_count[(unsigned char)'p'] + opt_count[(unsigned char)'t'] + opt_count[(unsigned char)'R'])
		{
			tvk_error("only one of options \"-p\" or \"--print\", \"-t\" or \"--test\", \"-R\" or"
					  " \"--runtime-control\" can be used");
			ret = FAIL;
		}
		else if (SUCCEED == ret)
		{
			// Reached only if the options themselves were in order. Every leftover argument is
			// reported, not just the first.
			for (int i = tvk_optind; i < argc; i++)
			{
				tvk_error("invalid parameter \"%s\"", argv[i]);
				ret = FAIL;
			}
		}

		// The default applies only after the checks have passed and no -c was given.
		if (SUCCEED == ret && NULL == CONFIG_FILE)
			CONFIG_FILE = tvk_strdup(CONFIG_FILE, TVK_DEFAULT_CONFIG_FILE);

		if (SUCCEED != ret)
		{
			tvk_free(test_key);
			tvk_free(CONFIG_FILE);
			exit(EXIT_FAILURE);
		}
	}

	init_metrics();

	switch (t.task)
	{
		case TVK_TASK_PRINT_SUPPORTED:
		case TVK_TASK_TEST_METRIC:
			tvk_load_config(1, &t);
			tvk_set_common_signal_handlers();

			if (FAIL == tvk_load_modules(CONFIG_LOAD_MODULE_PATH, CONFIG_LOAD_MODULE, CONFIG_TIMEOUT, 0))
			{
				tarvik_log(LOGLEVEL_CRITICAL, "loading modules failed, exiting...");
				exit(EXIT_FAILURE);
			}

			load_user_parameters(CONFIG_USER_PARAMETERS);
			load_aliases(CONFIG_ALIASES);
			tvk_free_config();

			if (TVK_TASK_TEST_METRIC == t.task)
				test_parameter(test_key);
			else
				test_parameters();

			tvk_unload_modules();
			free_metrics();
			alias_list_free();
			tvk_free(test_key);
			exit(EXIT_SUCCESS);
			break;
		case TVK_TASK_SHOW_USAGE:
			usage();
			exit(EXIT_FAILURE);
			break;
		case TVK_TASK_SHOW_VERSION:
			version();
			exit(EXIT_SUCCESS);
			break;
		case TVK_TASK_SHOW_HELP:
			help();
			exit(EXIT_SUCCESS);
			break;
		case TVK_TASK_RUNTIME_CONTROL:
			tvk_load_config(0, &t);
			// The exit status tells the calling shell whether the command could be sent.
			exit(SUCCEED == tvk_sigusr_send(t.data) ? EXIT_SUCCESS : EXIT_FAILURE);
			break;
		// A normal start leaves the switch here and goes on below; each other task has ended the
		// process by now.
		default:
			break;
	}

	// Has to come before daemon_start, which takes the user and the root permission from the
	// configuration.
	tvk_load_config(0, &t);

	load_user_parameters(CONFIG_USER_PARAMETERS);
	load_aliases(CONFIG_ALIASES);

	daemon_start(CONFIG_ALLOW_ROOT, CONFIG_USER, (unsigned int)t.flags);

	exit(EXIT_SUCCESS);
}
