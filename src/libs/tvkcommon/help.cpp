// Usage, help and version output from the texts each program defines.

#include "common.h"
#include "tvkgetopt.h"
#include "tls.h"

// words of a usage form continue past this column on a new, indented line
#define TVK_USAGE_MAX_COL 78
#define TVK_USAGE_INDENT 15

void usage(void)
{
	const char **p = usage_message;

	if (NULL == *p)
		return;

	printf("usage:\n");

	while (NULL != *p)
	{
		size_t pos;

		printf("  %s", progname);
		pos = strlen(progname) + 2;

		for (; NULL != *p; p++)
		{
			size_t len = strlen(*p);

			if (pos + len <= TVK_USAGE_MAX_COL)
			{
				printf(" %s", *p);
				pos += len + 1;
			}
			else
			{
				printf("\n%*s %s", TVK_USAGE_INDENT, "", *p);
				pos = len + TVK_USAGE_INDENT + 1;
			}
		}

		printf("\n");
		p++;
	}
}

void help(void)
{
	usage();
	printf("\n");

	for (const char **p = help_message; NULL != *p; p++)
		printf("%s\n", *p);

	printf("\n");
}

// The build gives no revision date of its own: the compilation date
// ("Mmm dd yyyy") stands in for it, written as day, full month name, year.
static const char *revision_date(void)
{
#ifdef TVK_REVDATE
	return TVK_REVDATE;
#else
	static const char *months[] = {"January", "February", "March", "April", "May", "June", "July", "August",
			"September", "October", "November", "December"};
	static char buf[32];
	const char *date = __DATE__;
	int m;

	for (m = 0; m < 12; m++)
	{
		if (0 == strncmp(date, months[m], 3))
			break;
	}

	if (12 == m)
		return date;

	tvk_snprintf(buf, sizeof(buf), "%d %s %s", atoi(date + 4), months[m], date + 7);

	return buf;
#endif
}

void version(void)
{
	printf("%s %s\n", title_message, TVK_VERSION);
	printf("Revision %s %s, compilation time: %s %s\n\n", TVK_REVISION, revision_date(), __DATE__, __TIME__);
	printf("\n");
	tvk_tls_version();
}
