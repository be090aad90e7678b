// Configuration file parser: "parameter=value" lines, '#' comments, includes
// of files, directories and name patterns, and the configuration values the
// three programs share.

#include "common.h"
#include "cfg.h"
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

char *CONFIG_FILE = NULL;
int CONFIG_TIMEOUT = 3;
int CONFIG_LOG_TYPE = 0;
char *CONFIG_LOG_TYPE_STR = NULL;
char *CONFIG_LOG_FILE = NULL;
int CONFIG_LOG_FILE_SIZE = 1;
char *CONFIG_SYSLOG_FACILITY = NULL;
int CONFIG_ALLOW_ROOT = 0;

#define TVK_CFG_LINE_BUF (TVK_CFG_MAX_LINE_LEN + 3)
#define TVK_DEFAULT_SERVER_PORT 10051

// '*' matches any run of characters, everything else matches itself
static int match_glob(const char *file, const char *pattern)
{
	const char *q, *p = pattern;
	size_t len;

	// the text before the first '*' must begin the name
	if (NULL == (q = strchr(p, '*')))
		return 0 == strcmp(file, p) ? SUCCEED : FAIL;

	len = (size_t)(q - p);
	if (0 != strncmp(file, p, len))
		return FAIL;

	file += len;
	p = q + 1;

	// each piece between two '*' is taken at its first occurrence, which leaves
	// the most room for the pieces after it
	while (NULL != (q = strchr(p, '*')))
	{
		std::string piece(p, (size_t)(q - p));
		const char *found;

		if (NULL == (found = strstr(file, piece.c_str())))
			return FAIL;

		file = found + piece.size();
		p = q + 1;
	}

	// the text after the last '*' must end the name, without overlapping what
	// the pieces before it consumed
	len = strlen(p);
	if (strlen(file) < len)
		return FAIL;

	return 0 == strcmp(file + strlen(file) - len, p) ? SUCCEED : FAIL;
}

// Splits an Include value into the path and the name pattern (null when there
// is none).
static int parse_glob(const char *glob, std::string &path, std::string &pattern, int &has_pattern)
{
	const char *wildcard, *p;
	size_t trimmed = 0;

	has_pattern = 0;

	if (NULL == (wildcard = strchr(glob, '*')))
	{
		path = glob;
	}
	else
	{
		if (NULL != strchr(wildcard + 1, '/'))
		{
			tvk_error("%s: glob pattern should be the last component of the path", glob);
			return FAIL;
		}

		// a pattern needs an absolute directory: the including program's working
		// directory says nothing about where its configuration lives
		if ('/' != *glob)
		{
			tvk_error("%s: path should be absolute", glob);
			return FAIL;
		}

		for (p = wildcard; '/' != *p; p--)
			;

		path.assign(glob, (size_t)(p - glob));
		pattern = p + 1;
		has_pattern = 1;
	}

	while (!path.empty() && '/' == path.back())
	{
		path.pop_back();
		trimmed++;
	}

	// a trailing '/' asks for the directory's files
	if (0 != trimmed && 0 == has_pattern)
	{
		pattern = "*";
		has_pattern = 1;
	}

	// "/", or a pattern right below the root
	if (path.empty() && (0 != trimmed || 0 != has_pattern))
		path = "/";

	return SUCCEED;
}

static int parse_cfg_dir(const char *path, const char *pattern, struct cfg_line *cfg, int level, int strict)
{
	DIR *dir;
	struct dirent *d;
	std::vector<std::string> names;

	if (NULL == (dir = opendir(path)))
	{
		tvk_error("%s: %s", path, tvk_strerror(errno));
		return FAIL;
	}

	while (NULL != (d = readdir(dir)))
		names.push_back(d->d_name);

	if (-1 == closedir(dir))
	{
		tvk_error("%s: %s", path, tvk_strerror(errno));
		return FAIL;
	}

	// name order, so which file's value wins does not depend on the file system
	std::sort(names.begin(), names.end(),
			[](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });

	for (const std::string &name : names)
	{
		std::string file = std::string(path) + "/" + name;
		struct stat sb;

		if (0 != stat(file.c_str(), &sb) || 0 == S_ISREG(sb.st_mode))
			continue;

		if (NULL != pattern && SUCCEED != match_glob(name.c_str(), pattern))
			continue;

		if (SUCCEED != __parse_cfg_file(file.c_str(), cfg, level, 0, strict))
			return FAIL;
	}

	return SUCCEED;
}

// The value of an Include line: a file, a directory or a directory with a name
// pattern, parsed one level below the including file.
static int parse_cfg_object(const char *cfg_file, struct cfg_line *cfg, int level, int strict)
{
	std::string path, pattern;
	int has_pattern;
	struct stat sb;

	if (SUCCEED != parse_glob(cfg_file, path, pattern, has_pattern))
		return FAIL;

	if (0 != stat(path.c_str(), &sb))
	{
		tvk_error("%s: %s", path.c_str(), tvk_strerror(errno));
		return FAIL;
	}

	if (0 == S_ISDIR(sb.st_mode))
	{
		if (0 == has_pattern)
			return __parse_cfg_file(path.c_str(), cfg, level, 0, strict);

		tvk_error("%s: base path is not a directory", path.c_str());
		return FAIL;
	}

	return parse_cfg_dir(path.c_str(), 0 != has_pattern ? pattern.c_str() : NULL, cfg, level, strict);
}

// Reads one line through its LF into buf (at most size - 1 bytes) the way
// fgets() does, but returns the number of bytes read, so that a NUL byte in
// the line cannot hide its length; 0 at the end of the file, -1 with errno set
// on a read error.
static ssize_t read_cfg_line(FILE *file, char *buf, size_t size)
{
	size_t len = 0;
	int c;

	while (len < size - 1 && EOF != (c = getc(file)))
	{
		buf[len++] = (char)c;

		if ('\n' == c)
			break;
	}

	// a read error is no end of the file: the lines after it would be lost
	if (0 != ferror(file))
		return -1;

	buf[len] = '\0';

	return (ssize_t)len;
}

// Opens a regular file only: a FIFO would block the start for ever, and a
// device or the like holds no configuration.  Null on failure, with errno set
// when the file cannot be opened and the reason in *not_regular otherwise.
static FILE *open_cfg_file(const char *cfg_file, const char **not_regular)
{
	struct stat sb;
	int fd, err;
	FILE *file;

	// not opened at all when the path names something else already
	if (0 == stat(cfg_file, &sb) && 0 == S_ISREG(sb.st_mode))
		goto not_regular;

	// non-blocking, should a FIFO take the file's place after the check
	if (-1 == (fd = open(cfg_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC)))
		return NULL;

	if (0 != fstat(fd, &sb))
		goto fail;

	if (0 == S_ISREG(sb.st_mode))
	{
		close(fd);
		goto not_regular;
	}

	if (NULL == (file = fdopen(fd, "r")))
		goto fail;

	return file;
not_regular:
	// the text that reading a directory gives
	*not_regular = S_ISDIR(sb.st_mode) ? tvk_strerror(EISDIR) : "not a regular file";
	return NULL;
fail:
	err = errno;
	close(fd);
	errno = err;
	return NULL;
}

// A line longer than the limit is accepted only when all that follows the
// limit is its line end: LF, CR LF, or a CR that ends the file.  (The reader
// stops early only at LF or at the end of the file, so a read of limit + 1
// bytes ending with CR has met the end of the file.)
static int cfg_line_length_ok(const char *line, size_t len)
{
	if (TVK_CFG_MAX_LINE_LEN >= len)
		return SUCCEED;

	if (TVK_CFG_MAX_LINE_LEN + 1 == len &&
			('\n' == line[TVK_CFG_MAX_LINE_LEN] || '\r' == line[TVK_CFG_MAX_LINE_LEN]))
	{
		return SUCCEED;
	}

	if (TVK_CFG_MAX_LINE_LEN + 2 == len && '\r' == line[TVK_CFG_MAX_LINE_LEN] &&
			'\n' == line[TVK_CFG_MAX_LINE_LEN + 1])
	{
		return SUCCEED;
	}

	return FAIL;
}

static int set_cfg_value(struct cfg_line *row, const char *value)
{
	tvk_uint64_t var;

	switch (row->type)
	{
		case CFG_TYPE_INT:
		{
			// an int row never holds more than an int can, whatever its table says
			tvk_uint64_t max =
					(0 == row->max || (tvk_uint64_t)INT_MAX < row->max) ? (tvk_uint64_t)INT_MAX : row->max;

			if (SUCCEED != str2uint64(value, "KMGT", &var) || var < row->min || var > max)
				return FAIL;

			*((int *)row->variable) = (int)var;
			break;
		}
		case CFG_TYPE_UINT64:
			if (SUCCEED != str2uint64(value, "KMGT", &var) || var < row->min || (0 != row->max && var > row->max))
			{
				return FAIL;
			}

			*((tvk_uint64_t *)row->variable) = var;
			break;
		case CFG_TYPE_STRING:
			*((char **)row->variable) = tvk_strdup(*((char **)row->variable), value);
			break;
		case CFG_TYPE_STRING_LIST:
		{
			// trimmed on a copy: another row of the same name may want the value as given
			char *list = NULL;

			list = tvk_strdup(list, value);
			tvk_trim_str_list(list, ',');
			tvk_free(*((char **)row->variable));
			*((char **)row->variable) = list;
			break;
		}
		case CFG_TYPE_STRING_ARRAY:
			if (NULL == *((char ***)row->variable))
				tvk_strarr_init((char ***)row->variable);

			tvk_strarr_add((char ***)row->variable, value);
			break;
		case CFG_TYPE_CUSTOM:
		{
			cfg_custom_parameter_parser_t parser = reinterpret_cast<cfg_custom_parameter_parser_t>(row->variable);

			if (NULL != parser && 0 != parser(value, row))
				return FAIL;
			break;
		}
		default:
			THIS_SHOULD_NEVER_HAPPEN;
			return FAIL;
	}

	return SUCCEED;
}

static int check_mandatory(const char *cfg_file, const struct cfg_line *cfg)
{
	for (int i = 0; NULL != cfg[i].parameter; i++)
	{
		int missing;

		if (1 != cfg[i].mandatory)
			continue;

		switch (cfg[i].type)
		{
			case CFG_TYPE_INT:
				missing = (0 == *((int *)cfg[i].variable));
				break;
			case CFG_TYPE_STRING:
			case CFG_TYPE_STRING_LIST:
				missing = (NULL == *((char **)cfg[i].variable));
				break;
			default:
				THIS_SHOULD_NEVER_HAPPEN;
				return FAIL;
		}

		if (0 != missing)
		{
			tvk_error("missing mandatory parameter \"%s\" in config file \"%s\"", cfg[i].parameter,
					NULL != cfg_file ? cfg_file : "(null)");
			return FAIL;
		}
	}

	return SUCCEED;
}

int __parse_cfg_file(const char *cfg_file, struct cfg_line *cfg, int level, int optional, int strict)
{
	FILE *file;
	char line[TVK_CFG_LINE_BUF], *parameter, *value;
	ssize_t len = 0;
	int lineno, ret = SUCCEED;

	if (++level > TVK_MAX_INCLUDE_LEVEL)
	{
		tvk_error("Recursion detected! Skipped processing of '%s'.", cfg_file);
		return FAIL;
	}

	if (NULL != cfg_file)
	{
		const char *not_regular = NULL;

		if (NULL == (file = open_cfg_file(cfg_file, &not_regular)))
		{
			if (NULL != not_regular)
			{
				tvk_error("cannot open config file \"%s\": %s", cfg_file, not_regular);
				return FAIL;
			}

			if (0 != optional)
				return SUCCEED;

			tvk_error("cannot open config file \"%s\": %s", cfg_file, tvk_strerror(errno));
			return FAIL;
		}

		for (lineno = 1; 0 < (len = read_cfg_line(file, line, sizeof(line))); lineno++)
		{
			int found = 0;
			// bytes after a NUL would escape every check below
			int has_nul = NULL != memchr(line, '\0', (size_t)len);

			if (SUCCEED != cfg_line_length_ok(line, (size_t)len))
			{
				tvk_error("line %d exceeds %d byte length limit in config file \"%s\"", lineno,
						TVK_CFG_MAX_LINE_LEN, cfg_file);
				ret = FAIL;
				break;
			}

			tvk_ltrim(line, TVK_CFG_LTRIM_CHARS);
			tvk_rtrim(line, TVK_CFG_RTRIM_CHARS);

			if ('#' == *line || ('\0' == *line && 0 == has_nul))
				continue;

			if (0 != has_nul || SUCCEED != tvk_is_utf8(line))
			{
				tvk_error("non-UTF-8 character at line %d \"%s\" in config file \"%s\"", lineno, line, cfg_file);
				ret = FAIL;
				break;
			}

			parameter = line;

			if (NULL == (value = strchr(line, '=')))
			{
				tvk_error("invalid entry \"%s\" (not following \"parameter=value\" notation) in config"
						  " file \"%s\", line %d",
						line, cfg_file, lineno);
				ret = FAIL;
				break;
			}

			*value++ = '\0';

			tvk_rtrim(parameter, TVK_CFG_RTRIM_CHARS);
			tvk_ltrim(value, TVK_CFG_LTRIM_CHARS);

			tarvik_log(LOGLEVEL_DEBUG, "cfg: para: [%s] val [%s]", parameter, value);

			if (0 == strcmp(parameter, "Include"))
			{
				if (SUCCEED != parse_cfg_object(value, cfg, level, strict))
				{
					ret = FAIL;
					break;
				}

				continue;
			}

			for (int i = 0; NULL != cfg[i].parameter; i++)
			{
				if (0 != strcmp(cfg[i].parameter, parameter))
					continue;

				found = 1;

				tarvik_log(LOGLEVEL_DEBUG, "accepted configuration parameter: '%s' = '%s'", parameter, value);

				if (SUCCEED != set_cfg_value(&cfg[i], value))
				{
					tvk_error("wrong value of \"%s\" in config file \"%s\", line %d", cfg[i].parameter, cfg_file,
							lineno);
					ret = FAIL;
					break;
				}
			}

			if (SUCCEED != ret)
				break;

			if (0 == found && 0 != strict)
			{
				tvk_error("unknown parameter \"%s\" in config file \"%s\", line %d", parameter, cfg_file, lineno);
				ret = FAIL;
				break;
			}
		}

		if (0 > len)
		{
			tvk_error("cannot open config file \"%s\": %s", cfg_file, tvk_strerror(errno));
			ret = FAIL;
		}

		fclose(file);

		if (SUCCEED != ret)
			return FAIL;
	}

	if (1 != level)
		return SUCCEED;

	return check_mandatory(cfg_file, cfg);
}

int parse_cfg_file(const char *cfg_file, struct cfg_line *cfg, int optional, int strict)
{
	if (SUCCEED != __parse_cfg_file(cfg_file, cfg, 0, optional, strict))
		exit(EXIT_FAILURE);

	return SUCCEED;
}

void tvk_set_data_destination_hosts(char *active_hosts, add_serveractive_host_f cb)
{
	char *l = active_hosts, *r;

	do
	{
		char *host = NULL;
		unsigned short port;

		if (NULL != (r = strchr(l, ',')))
			*r = '\0';

		// an empty element would give a destination without a host
		if ('\0' == *l || ':' == *l ||
				SUCCEED != parse_serveractive_element(l, &host, &port, TVK_DEFAULT_SERVER_PORT))
		{
			tvk_error("error parsing the \"ServerActive\" parameter: address \"%s\" is invalid", l);
			exit(EXIT_FAILURE);
		}

		if (FAIL == cb(host, port))
		{
			tvk_error("error parsing the \"ServerActive\" parameter: address \"%s\" specified more than"
					  " once",
					l);
			tvk_free(host);
			exit(EXIT_FAILURE);
		}

		tvk_free(host);

		if (NULL != r)
		{
			*r = ',';
			l = r + 1;
		}
	} while (NULL != r);
}

int check_cfg_feature_int(const char *parameter, int value, const char *feature)
{
	if (0 != value)
	{
		tvk_error("\"%s\" configuration parameter cannot be used: Tarvik %s was compiled without %s", parameter,
				get_program_type_string(program_type), feature);
		return FAIL;
	}

	return SUCCEED;
}

int check_cfg_feature_str(const char *parameter, const char *value, const char *feature)
{
	if (NULL != value)
	{
		tvk_error("\"%s\" configuration parameter cannot be used: Tarvik %s was compiled without %s", parameter,
				get_program_type_string(program_type), feature);
		return FAIL;
	}

	return SUCCEED;
}
