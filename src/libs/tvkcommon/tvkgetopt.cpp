// Command-line option parser: short option letters and exact long names, with
// the non-option words moved behind the options.

#include "common.h"
#include "tvkgetopt.h"

#include <algorithm>

// Walks an argument vector, handling one option per call; tvk_getopt and tvk_getopt_long share the
// same worker. The position is kept in file-level variables, so only one scan can run at a time,
// and setting tvk_optind to 0 starts a new one. A call returns the option's value, 0 for a bad
// option or a long one stored through its flag, and -1 at the end. In the PERMUTE mode argv itself
// is reordered, and tvk_optind finally points at the first non-option word.
char *tvk_optarg = NULL;
int tvk_optind = 0;
int tvk_opterr = 1;
int tvk_optopt = '?';

#define REQUIRE_ORDER 0
#define PERMUTE 1
#define RETURN_IN_ORDER 2

// the rest of the word being scanned for short option letters
static char *nextchar;
static int ordering;
// the non-option words skipped so far: [first_nonopt, last_nonopt)
static int first_nonopt;
static int last_nonopt;

// Swaps the skipped non-options [first_nonopt, last_nonopt) with the options
// processed since [last_nonopt, tvk_optind), each block keeping its order.
static void exchange(char **argv)
{
	int bottom = first_nonopt, middle = last_nonopt, top = tvk_optind;

	// Reversing the whole range puts the options first but backwards, and reversing each part
	// restores its order. With words a b -x, the steps give -x b a and then -x a b, without extra
	// memory.
	std::reverse(argv + bottom, argv + top);
	std::reverse(argv + bottom, argv + bottom + (top - middle));
	std::reverse(argv + bottom + (top - middle), argv + top);

	first_nonopt += tvk_optind - last_nonopt;
	last_nonopt = tvk_optind;
}

static int is_nonoption(const char *word)
{
	// A lone "-" counts as an ordinary word, not as an option.
	return '-' != word[0] || '\0' == word[1];
}

static int missing_argument_result(const char *options)
{
	// A leading ':' in the option string lets the caller tell a missing argument from an unknown
	// option, which returns 0.
	return ':' == options[0] ? ':' : 0;
}

static int parse_long_option(
		int argc, char **argv, const char *options, const struct tvk_option *long_options, int *opt_index)
{
	const struct tvk_option *p, *found = NULL, *prefix_row = NULL;
	char *nameend;
	size_t namelen;
	int index = 0, arg_kind;

	// The name ends at '=' or '#', so either character can attach an argument.
	for (nameend = nextchar; '\0' != *nameend && '=' != *nameend && '#' != *nameend; nameend++)
		;

	namelen = (size_t)(nameend - nextchar);

	// abbreviations never select a row, some only change the message
	for (p = long_options; NULL != p->name; p++)
	{
		if (0 != strncmp(p->name, nextchar, namelen))
			continue;

		// strncmp alone would accept an abbreviation, so the lengths must match too.
		if (namelen == strlen(p->name))
		{
			found = p;
			index = (int)(p - long_options);
			break;
		}

		if (NULL == prefix_row && 0 != (p->has_arg & TVK_OPTION_PREFIX_REPORTED))
			prefix_row = p;
	}

	if (NULL == found)
	{
		if (0 != tvk_opterr)
		{
			if (NULL != prefix_row)
				tvk_error("unrecognized option `%s'", argv[tvk_optind]);
			else
				tvk_error("unrecognized option `--%s'", nextchar);
		}

		// Emptying nextchar makes the next call fetch a new word. The message above reads
		// argv[tvk_optind], so the index moves on only afterwards.
		nextchar += strlen(nextchar);
		tvk_optind++;
		return 0;
	}

	tvk_optind++;
	// The low four bits give the argument kind, where 0 takes none and 1 requires one; higher bits
	// carry flags such as TVK_OPTION_ATTACHED_ARG.
	arg_kind = found->has_arg & 0x0f;

	// an '=' with nothing after it is no attached argument
	if ('\0' != *nameend && '\0' != nameend[1])
	{
		if (0 == arg_kind)
		{
			if (0 != tvk_opterr)
				tvk_error("option `--%s' doesn't allow an argument", found->name);

			nextchar += strlen(nextchar);
			return 0;
		}

		tvk_optarg = nameend + 1;
	}
	else if (1 == arg_kind)
	{
		// With TVK_OPTION_ATTACHED_ARG the following word is never taken as the argument, even
		// when there is one.
		if (0 != (found->has_arg & TVK_OPTION_ATTACHED_ARG) || tvk_optind >= argc)
		{
			if (0 != tvk_opterr)
			{
				tvk_error("option `--%s%s' requires an argument", found->name,
						0 != (found->has_arg & TVK_OPTION_ATTACHED_ARG) ? "=" : "");
			}

			nextchar += strlen(nextchar);
			return missing_argument_result(options);
		}

		tvk_optarg = argv[tvk_optind++];
	}

	nextchar += strlen(nextchar);

	if (NULL != opt_index)
		*opt_index = index;

	if (NULL != found->flag)
	{
		*found->flag = found->val;
		return 0;
	}

	return found->val;
}

static int parse_short_option(int argc, char **argv, const char *options)
{
	char c = *nextchar++;
	const char *entry = strchr(options, c);

	// This was the last letter of the word, so the index already points at the next word when an
	// argument is looked for below.
	if ('\0' == *nextchar)
		tvk_optind++;

	// ':' is syntax in the option string, so strchr finding it does not make it an option.
	if (NULL == entry || ':' == c)
	{
		if (0 != tvk_opterr)
			tvk_error("invalid option -- %c", c);

		tvk_optopt = c;
		return 0;
	}

	if (':' != entry[1])
		return c;

	if (':' == entry[2])
	{
		// an optional argument comes only from the rest of the word
		if ('\0' != *nextchar)
		{
			tvk_optarg = nextchar;
			tvk_optind++;
		}
		else
			tvk_optarg = NULL;
	}
	else if ('\0' != *nextchar)
	{
		tvk_optarg = nextchar;
		tvk_optind++;
	}
	else if (tvk_optind == argc)
	{
		if (0 != tvk_opterr)
			tvk_error("option requires an argument -- %c", c);

		tvk_optopt = c;
		c = (char)missing_argument_result(options);
	}
	else
		tvk_optarg = argv[tvk_optind++];

	// Reached only by options that take an argument: the rest of the word has been used up, so no
	// letters remain to scan.
	nextchar = NULL;

	return c;
}

static int tvk_getopt_internal(
		int argc, char **argv, const char *options, const struct tvk_option *long_options, int *opt_index)
{
	tvk_optarg = NULL;

	if (NULL != opt_index)
		*opt_index = -1;

	// an empty argument vector: the words behind its terminator are the environment
	if (1 > argc)
		return -1;

	if (0 == tvk_optind)
	{
		tvk_optind = first_nonopt = last_nonopt = 1;
		nextchar = NULL;

		if ('-' == options[0])
		{
			ordering = RETURN_IN_ORDER;
			options++;
		}
		else if ('+' == options[0])
		{
			ordering = REQUIRE_ORDER;
			options++;
		}
		else
			ordering = PERMUTE;
	}

	if (NULL == nextchar || '\0' == *nextchar)
	{
		// the caller may have moved tvk_optind back
		if (last_nonopt > tvk_optind)
			last_nonopt = tvk_optind;
		if (first_nonopt > tvk_optind)
			first_nonopt = tvk_optind;

		// Moves the options handled since the last call in front of the skipped words, then skips
		// further words. For a -x b, the call after -x turns argv into -x a b.
		if (PERMUTE == ordering)
		{
			if (first_nonopt != last_nonopt && last_nonopt != tvk_optind)
				exchange(argv);
			else if (last_nonopt != tvk_optind)
				first_nonopt = tvk_optind;

			while (tvk_optind < argc && 0 != is_nonoption(argv[tvk_optind]))
				tvk_optind++;

			last_nonopt = tvk_optind;
		}

		// Everything after "--" is a non-option, even with a leading dash. The marker itself is
		// moved in front of the words skipped earlier.
		if (tvk_optind != argc && 0 == strcmp(argv[tvk_optind], "--"))
		{
			tvk_optind++;

			if (first_nonopt != last_nonopt && last_nonopt != tvk_optind)
				exchange(argv);
			else if (first_nonopt == last_nonopt)
				first_nonopt = tvk_optind;

			last_nonopt = argc;
			tvk_optind = argc;
		}

		if (tvk_optind == argc)
		{
			// leave tvk_optind at the first non-option word
			if (first_nonopt != last_nonopt)
				tvk_optind = first_nonopt;

			return -1;
		}

		if (0 != is_nonoption(argv[tvk_optind]))
		{
			// The scan ends at the first ordinary word and tvk_optind stays on it.
			if (REQUIRE_ORDER == ordering)
				return -1;

			// In the RETURN_IN_ORDER mode the word is handed over as the argument of an option
			// with the value 1.
			tvk_optarg = argv[tvk_optind++];
			return 1;
		}

		// Skips one dash, or two for a long option when a long option table was given.
		nextchar = argv[tvk_optind] + 1 + (NULL != long_options && '-' == argv[tvk_optind][1]);
	}

	if (NULL != long_options && '-' == argv[tvk_optind][1])
		return parse_long_option(argc, argv, options, long_options, opt_index);

	return parse_short_option(argc, argv, options);
}

int tvk_getopt_long(
		int argc, char **argv, const char *options, const struct tvk_option *long_options, int *opt_index)
{
	return tvk_getopt_internal(argc, argv, options, long_options, opt_index);
}

int tvk_getopt(int argc, char **argv, const char *optstring)
{
	return tvk_getopt_internal(argc, argv, optstring, NULL, NULL);
}
