// Log lines that carry texts peers supply: written printable, and for the
// warnings a peer can cause at will, held to one a second per call site.
#include "common.h"
#include "log.h"

#include <stdarg.h>
#include <time.h>

#define TVK_LOG_LIMIT_MS 1000

static void log_printable(int level, const char *fmt, va_list args, int suppressed)
{
	char *message = tvk_dvsprintf(NULL, fmt, args), *printable = tvk_str_escape_controls_dyn(message);

	if (0 == suppressed)
		__tvk_tarvik_log(level, "%s", printable);
	else
		__tvk_tarvik_log(level, "%s (%d similar messages suppressed)", printable, suppressed);

	tvk_free(printable);
	tvk_free(message);
}

void __tvk_tarvik_log_printable(int level, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	log_printable(level, fmt, args, 0);
	va_end(args);
}

void tvk_log_limited_at(tvk_log_limit_t *limit, uint64_t now_ms, int level, const char *fmt, va_list args)
{
	if (0 != limit->written && now_ms - limit->last_ms < TVK_LOG_LIMIT_MS)
	{
		limit->suppressed++;
		return;
	}

	log_printable(level, fmt, args, limit->suppressed);

	limit->written = 1;
	limit->last_ms = now_ms;
	limit->suppressed = 0;
}

void __tvk_tarvik_log_limited(tvk_log_limit_t *limit, int level, const char *fmt, ...)
{
	struct timespec now;
	va_list args;

	// the wall clock may step; the interval is about elapsed time
	clock_gettime(CLOCK_MONOTONIC, &now);

	va_start(args, fmt);
	tvk_log_limited_at(limit, (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000, level, fmt, args);
	va_end(args);
}
