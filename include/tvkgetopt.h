#ifndef TARVIK_TVKGETOPT_H
#define TARVIK_TVKGETOPT_H

// Command-line option parser shared by the three programs, and their usage,
// help and version output.
//
// Implemented in src/libs/tvkcommon/: tvkgetopt.cpp, help.cpp.

// has_arg values; the flags below may be added to them
#define TVK_OPTION_NO_ARGUMENT 0
#define TVK_OPTION_REQUIRED_ARGUMENT 1
#define TVK_OPTION_OPTIONAL_ARGUMENT 2

// a proper prefix of the name given alone is reported as unrecognized
#define TVK_OPTION_PREFIX_REPORTED 0x10
// a required argument must be attached with '='
#define TVK_OPTION_ATTACHED_ARG 0x20

// One long option; a table ends with a row whose name is null.
struct tvk_option
{
	const char *name;
	int has_arg;
	int *flag;
	int val;
};

extern char *tvk_optarg;
extern int tvk_optind;
extern int tvk_opterr;
extern int tvk_optopt;

int tvk_getopt_long(
		int argc, char **argv, const char *options, const struct tvk_option *long_options, int *opt_index);
int tvk_getopt(int argc, char **argv, const char *optstring);

// Texts each program defines: the usage forms (word groups, each ending with a
// null pointer, the whole ending with an empty group) and the help lines
// (ending with a null pointer).
extern const char *usage_message[];
extern const char *help_message[];

void usage(void);
void help(void);
void version(void);

#endif
