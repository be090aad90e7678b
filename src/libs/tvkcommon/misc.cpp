// Allocation wrappers (no caller ever sees a null block, so none checks) and number helpers.

#include "common.h"
#include "log.h"

#include <math.h>

#define TVK_ALLOC_RETRIES 10

// Nothing sensible can go on without memory: report and leave.
[[noreturn]] static void out_of_memory(
		const char *filename, int line, const char *function, unsigned long long requested)
{
	tarvik_log(LOGLEVEL_CRITICAL, "[file:%s,line:%d] %s: out of memory. Requested %llu bytes.", filename, line,
			function, requested);
	exit(EXIT_FAILURE);
}

static void check_old(const char *filename, int line, const char *function, const void *old)
{
	if (NULL != old)
	{
		tarvik_log(LOGLEVEL_CRITICAL,
				"[file:%s,line:%d] %s: allocating already allocated memory. Please"
				" report this to Tarvik developers.",
				filename, line, function);
	}
}

void *tvk_malloc2(const char *filename, int line, void *old, size_t size)
{
	void *ptr = NULL;

	check_old(filename, line, "tvk_malloc", old);

	if (0 == size)
		size = 1;

	for (int retry = TVK_ALLOC_RETRIES; 0 < retry && NULL == ptr; retry--)
		ptr = malloc(size);

	if (NULL == ptr)
		out_of_memory(filename, line, "tvk_malloc", size);

	return ptr;
}

void *tvk_calloc2(const char *filename, int line, void *old, size_t nmemb, size_t size)
{
	void *ptr = NULL;

	check_old(filename, line, "tvk_calloc", old);

	if (0 == nmemb)
		nmemb = 1;

	if (0 == size)
		size = 1;

	for (int retry = TVK_ALLOC_RETRIES; 0 < retry && NULL == ptr; retry--)
		ptr = calloc(nmemb, size);

	if (NULL == ptr)
		out_of_memory(filename, line, "tvk_calloc", size);

	return ptr;
}

void *tvk_realloc2(const char *filename, int line, void *old, size_t size)
{
	void *ptr = NULL;

	// realloc(old, 0) may free old and return null, which the caller would take
	// for a block it owns
	if (0 == size)
		size = 1;

	for (int retry = TVK_ALLOC_RETRIES; 0 < retry && NULL == ptr; retry--)
		ptr = realloc(old, size);

	if (NULL == ptr)
		out_of_memory(filename, line, "tvk_realloc", size);

	return ptr;
}

char *tvk_strdup2(const char *filename, int line, char *old, const char *str)
{
	char *ptr = NULL;

	// nothing to copy: the variable just gets released
	if (NULL == str)
	{
		free(old);
		return NULL;
	}

	// str may point into old, so the copy is made before old goes
	for (int retry = TVK_ALLOC_RETRIES; 0 < retry && NULL == ptr; retry--)
		ptr = strdup(str);

	if (NULL == ptr)
		out_of_memory(filename, line, "tvk_strdup", (unsigned long long)strlen(str) + 1);

	free(old);

	return ptr;
}

void *tvk_guaranteed_memset(void *v, int c, size_t n)
{
	// stores through a volatile pointer cannot be dropped as dead
	volatile unsigned char *p = (volatile unsigned char *)v;

	while (0 != n--)
		*p++ = (unsigned char)c;

	return v;
}

int tvk_double_compare(double a, double b)
{
	return fabs(a - b) <= TVK_DOUBLE_EPSILON ? SUCCEED : FAIL;
}

void tvk_assert_failed(const char *filename, int line, const char *function, const char *expr)
{
	tvk_error("%s:%d: %s: Assertion `%s' failed.", filename, line, function, expr);
	abort();
}
