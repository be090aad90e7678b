/* Reference for vfs.file.regmatch: reads a file line by line, drops each
 * line's trailing CR and LF and matches it with the PCRE calls the agent
 * makes (compiled with PCRE_MULTILINE and studied once, matched with the same
 * match limits and one group); prints 1 at the first match, else 0.  With -c,
 * the reference for log.count: the flags of a log pattern without a template
 * (PCRE_NO_AUTO_CAPTURE added), every line read, the matching lines printed.
 *
 *   ref_regmatch_ref [-c] file pattern
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
	const char *error;
	int error_offset, ovector[3], count_all = 0, flags = PCRE_MULTILINE;
	long found = 0;
	char *line = NULL;
	size_t alloc = 0;
	ssize_t len;
	pcre *re;
	pcre_extra *extra, extra_local;
	FILE *f;

	if (4 == argc && 0 == strcmp(argv[1], "-c"))
	{
		count_all = 1;
		flags |= PCRE_NO_AUTO_CAPTURE;
		argv++;
		argc--;
	}

	if (3 != argc || NULL == (f = fopen(argv[1], "r")))
		return 2;

	if (NULL == (re = pcre_compile(argv[2], flags, &error, &error_offset, NULL)))
		return 2;

	if (NULL == (extra = pcre_study(re, 0, &error)))
	{
		memset(&extra_local, 0, sizeof(extra_local));
		extra = &extra_local;
	}

	extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
	extra->match_limit = 1000000;
	extra->match_limit_recursion = 10000;

	while (-1 != (len = getline(&line, &alloc, f)))
	{
		while (0 < len && ('\n' == line[len - 1] || '\r' == line[len - 1]))
			line[--len] = '\0';

		if (0 <= pcre_exec(re, extra, line, (int)len, 0, 0, ovector, 3))
		{
			found++;

			if (0 == count_all)
				break;
		}
	}

	printf("%ld\n", found);
	free(line);
	fclose(f);

	return 0;
}
