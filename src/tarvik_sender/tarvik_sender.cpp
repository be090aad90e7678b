// tarvik_sender: sends values given on the command line, in a file or on
// standard input to one or more servers or proxies, one child process per
// destination and batch.

#include "common.h"
#include "cfg.h"
#include "log.h"
#include "mutexs.h"
#include "sighandler.h"
#include "tls.h"
#include "tvkjson.h"

#include "tarvik_sender.h"

#include <unistd.h>

// Runs the program once from start to end: options, configuration file, locks, log, signal
// handlers, TLS, sending, summary. The destination list has to be complete before sending is set
// up, because the arguments for the children are sized from it. Once the log is open, a failed
// check jumps to the common cleanup with ret still FAIL.
const char *progname = NULL;
const char *title_message = "tarvik_sender";
const char *syslog_app_name = "tarvik_sender";
unsigned char program_type = PROGRAM_BIT_SENDER;

int CONFIG_TCP_MAX_BACKLOG_SIZE = 128;

TVK_TLS_GLOBALS_DEFINE;

int main(int argc, char **argv)
{
	// NULL and 0 tell the cleanup that nothing was allocated yet.
	TVK_THREAD_SENDVAL_ARGS *sendval_args = NULL;
	int total_count = 0, succeed_count = 0, ret = FAIL, tls_started = 0, sendval_count = 0;
	char *error = NULL;

	progname = get_program_name(argv[0]);

	parse_commandline(argc, argv);

	if (NULL != CONFIG_FILE)
		tvk_load_config(CONFIG_FILE);

	if (SUCCEED != tvk_locks_create(&error))
	{
		tvk_error("cannot create locks: %s", error);
		tvk_free(error);
		free_settings();
		exit(EXIT_FAILURE);
	}

	if (SUCCEED != tarvik_open_log(LOGTYPE_UNDEFINED, CONFIG_LOG_LEVEL, NULL, &error))
	{
		tvk_error("cannot open log: %s", error);
		tvk_free(error);
		free_settings();
		exit(EXIT_FAILURE);
	}

	if (SUCCEED != tvk_coredump_disable())
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot disable core dump, exiting...");
		goto exit;
	}

	if (0 == destinations_count)
	{
		tarvik_log(LOGLEVEL_CRITICAL, "'ServerActive' parameter required");
		goto exit;
	}

	// The handler compares getpid() with this value. Were it installed first, an early signal
	// would make the parent take itself for a child and exit at once.
	parent_pid_sender = getpid();
	set_signal_handlers(main_signal_handler);

	if (0 != tls_configured())
	{
		tvk_tls_validate_config();

		if (TVK_CONN_UNENCRYPTED != configured_tls_connect_mode)
		{
			tvk_tls_init_child();
			tls_started = 1;
		}
	}

	// the list only shrinks from here on
	sendval_count = destinations_count;
	sendval_args =
			(TVK_THREAD_SENDVAL_ARGS *)tvk_calloc(NULL, (size_t)sendval_count, sizeof(TVK_THREAD_SENDVAL_ARGS));

	// only element 0 is built in; the others receive copies of it
	for (int i = 1; i < sendval_count; i++)
		tvk_json_init(&sendval_args[i].json, 0);

	tvk_json_init(&sendval_args[0].json, TVK_JSON_STAT_BUF_LEN);
	batch_start(&sendval_args[0].json);

	if (NULL != INPUT_FILE)
		ret = send_input(sendval_args, &total_count, &succeed_count);
	else
		ret = send_single(sendval_args, &total_count, &succeed_count);
exit:
	if (NULL != sendval_args)
	{
		// Uses the saved count, because destinations_count drops whenever a destination fails.
		for (int i = 0; i < sendval_count; i++)
			tvk_json_free(&sendval_args[i].json);

		tvk_free(sendval_args);
	}

	// SUCCEED_WITH_ERRORS also prints the totals; only FAIL counts as a failed run.
	if (FAIL != ret)
	{
		printf("sent: %d; skipped: %d; total: %d\n", succeed_count, total_count - succeed_count, total_count);
	}
	else
	{
		printf("Sending failed.%s\n",
				LOGLEVEL_DEBUG != CONFIG_LOG_LEVEL ? " Use option -vv for more detailed output." : "");
	}

	if (0 != tls_started)
		tvk_tls_free();

	tarvik_close_log();
	free_settings();

	// SUCCEED_WITH_ERRORS is returned unchanged, so a caller can tell partial success from
	// failure.
	return FAIL == ret ? EXIT_FAILURE : ret;
}
