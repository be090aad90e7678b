// The crash report of a fatal signal and the signal names of the handlers.
#include "common.h"
#include "log.h"
#include "sighandler.h"

#include <signal.h>

const char *get_signal_name(int sig)
{
	switch (sig)
	{
		case SIGHUP:
			return "SIGHUP";
		case SIGINT:
			return "SIGINT";
		case SIGQUIT:
			return "SIGQUIT";
		case SIGILL:
			return "SIGILL";
		case SIGFPE:
			return "SIGFPE";
		case SIGBUS:
			return "SIGBUS";
		case SIGSEGV:
			return "SIGSEGV";
		case SIGPIPE:
			return "SIGPIPE";
		case SIGALRM:
			return "SIGALRM";
		case SIGTERM:
			return "SIGTERM";
		case SIGUSR1:
			return "SIGUSR1";
		case SIGUSR2:
			return "SIGUSR2";
		default:
			return "unknown";
	}
}

static void log_memory_map(void)
{
	FILE *f;
	char line[1024];

	tarvik_log(LOGLEVEL_CRITICAL, "=== Memory map: ===");

	if (NULL == (f = fopen("/proc/self/maps", "re")))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "memory map not available for this platform");
		return;
	}

	while (NULL != fgets(line, sizeof(line), f))
	{
		size_t len = strlen(line);

		// only the line end goes: a line longer than the buffer keeps all its characters
		if (0 < len && '\n' == line[len - 1])
			line[len - 1] = '\0';

		tarvik_log(LOGLEVEL_CRITICAL, "%s", line);
	}

	fclose(f);
}

void tvk_log_fatal_info(void *context, unsigned int flags)
{
	// the register layout of the machine context is not decoded on this platform
	(void)context;

	tarvik_log(LOGLEVEL_CRITICAL, "====== Fatal information: ======");

	if (0 != (flags & FATAL_INFO_REGISTERS))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "program counter not available for this architecture");
		tarvik_log(LOGLEVEL_CRITICAL, "=== Registers: ===");
		tarvik_log(LOGLEVEL_CRITICAL, "register dump not available for this architecture");
	}

	if (0 != (flags & FATAL_INFO_BACKTRACE))
		tvk_backtrace();

	if (0 != (flags & FATAL_INFO_MEMORY_MAP))
		log_memory_map();

	tarvik_log(LOGLEVEL_CRITICAL, "================================");
}
