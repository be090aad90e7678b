// Process titles over the memory that held the command line and environment.
//
// Linux shows a rewritten title only when the whole argument area reads as
// one string from its start (/proc/<pid>/cmdline switches to that reading
// once the terminator of the last argument is overwritten).  So every
// argument string of the contiguous run that ends with the last one is moved
// to the heap, and the first status write joins them with blanks before it
// appends ": " and the status.
#include "common.h"
#include "log.h"
#include "setproctitle.h"

#include <unistd.h>

#define TVK_TITLE_MAX 2048

static char **argv_int = NULL;
static int argc_ext_copied_first = 0;
static int argc_ext_copied_last = -1;
static char **environ_int = NULL;
static char **environ_ext = NULL;
static int environ_ext_copied = 0;
static char *ps_buf = NULL;
static size_t ps_buf_size = 0;
static size_t prev_msg_size = 0;
static int initialized = 0;
static char empty_str[] = "";

// the received address of the last argument string, which ends the command line
static char *last_arg = NULL;

char **setproctitle_save_env(int argc, char **argv)
{
	int first, i, env_count;
	char *end;

	if (0 == argc || NULL == argv)
		return argv;

	argv_int = (char **)tvk_malloc(NULL, sizeof(char *) * (size_t)(argc + 1));

	first = argc - 1;

	while (0 < first && argv[first - 1] + strlen(argv[first - 1]) + 1 == argv[first])
		first--;

	for (i = 0; i < first; i++)
		argv_int[i] = argv[i];

	ps_buf = argv[first];
	last_arg = argv[argc - 1];
	end = last_arg + strlen(last_arg) + 1;

	for (i = first; i < argc; i++)
	{
		argv_int[i] = tvk_strdup(NULL, argv[i]);

		if (i > first)
			argv[i] = empty_str;
	}

	argv_int[argc] = NULL;
	argc_ext_copied_first = first;
	argc_ext_copied_last = argc - 1;

	for (env_count = 0; NULL != environ[env_count]; env_count++)
		;

	environ_int = (char **)tvk_malloc(NULL, sizeof(char *) * (size_t)(env_count + 1));

	for (i = 0; i < env_count; i++)
	{
		if (i == environ_ext_copied && environ[i] == end)
		{
			end = environ[i] + strlen(environ[i]) + 1;
			environ_int[i] = tvk_strdup(NULL, environ[i]);
			environ[i] = empty_str;
			environ_ext_copied++;
		}
		else
			environ_int[i] = environ[i];
	}

	environ_int[env_count] = NULL;

	ps_buf_size = (size_t)(end - ps_buf);

	environ_ext = environ;
	environ = environ_int;

	return argv_int;
}

// copies status bounded by the area; the length copied
static size_t copy_status(const char *status)
{
	size_t len = strlen(status);

	if (len >= ps_buf_size)
		len = ps_buf_size - 1;

	memcpy(ps_buf, status, len);
	ps_buf[len] = '\0';

	return len;
}

void setproctitle_set_status(const char *status)
{
	size_t msg_size;

	if (NULL == ps_buf)
		return;

	if (0 == initialized)
	{
		size_t start = (size_t)(last_arg - ps_buf) + strlen(last_arg);

		// no room: the next call tries again
		if (start + 2 >= ps_buf_size)
			return;

		for (char *p = ps_buf; p < last_arg; p++)
		{
			if ('\0' == *p)
				*p = ' ';
		}

		ps_buf[start] = ':';
		ps_buf[start + 1] = ' ';
		ps_buf += start + 2;
		ps_buf_size -= start + 2;
		memset(ps_buf, '\0', ps_buf_size);

		prev_msg_size = copy_status(status);
		initialized = 1;

		return;
	}

	msg_size = copy_status(status);

	if (prev_msg_size > msg_size)
		memset(ps_buf + msg_size + 1, '\0', ps_buf_size - msg_size - 1);

	prev_msg_size = msg_size;
}

void tvk_setproctitle(const char *fmt, ...)
{
	char title[TVK_TITLE_MAX];
	va_list args;

	va_start(args, fmt);
	tvk_vsnprintf(title, sizeof(title), fmt, args);
	va_end(args);

	tarvik_log(LOGLEVEL_DEBUG, "%s() title:'%s'", __func__, title);

	setproctitle_set_status(title);
}

void setproctitle_free_env(void)
{
	int restored = 0;

	if (NULL != environ_int && environ == environ_int)
	{
		environ = environ_ext;
		restored = 1;
	}

	if (NULL != argv_int)
	{
		for (int i = argc_ext_copied_first; i <= argc_ext_copied_last; i++)
			tvk_free(argv_int[i]);
	}

	// an environment changed since (setenv) may still point at the copies
	if (0 != restored)
	{
		for (int i = 0; i < environ_ext_copied; i++)
			tvk_free(environ_int[i]);

		tvk_free(environ_int);
	}

	environ_int = NULL;
	environ_ext_copied = 0;

	tvk_free(argv_int);
}
