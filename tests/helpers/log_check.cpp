// Runs log item checks the way the active checks do, one item per -k, and
// takes commands on standard input.
//
//   log_check [-s server] [-P port] [-l logfile] [-d level] [-m lines]
//             [-e name:type:case:expression]...
//             -k key [-r refresh] [-L lastlogsize] [-M mtime] [-N] [-S]
//             [-T start_time] [-B processed_bytes] [-k key ...]...
//
// -m sets MaxLinesPerSecond, -e adds a row of a global expression, -N marks
// the item new to the process, -S keeps its skip_old_data, -T and -B preset
// the speed of a previous check.  Commands, one a line:
//   check      one check of every item; each accepted value is printed as
//              {"key":..,"value":..,"lastlogsize":..,"mtime":..,"flags":..},
//              a failure as {"key":..,"fail":..}; then the item's state
//              {"key":..,"state":..} and "done"
//   refuse N   the next N values are refused, as by a full buffer
//   confirm    the pending records are written and cleared, as after an
//              upload the server confirmed; then "done"
//   quit
#include "common.h"
#include "active.h"
#include "log.h"
#include "logfiles.h"
#include "persistent_state.h"
#include "sysinfo.h"
#include "tvkregexp.h"
#include "mutexs.h"

#include "../../src/tarvik_agent/agent_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

static int refuse_count = 0;
// the log file takes over the standard streams: commands and answers go
// through copies
static FILE *out = stdout;

static std::string json_string(const char *s)
{
	std::string out = "\"";

	for (const unsigned char *p = (const unsigned char *)s; '\0' != *p; p++)
	{
		if ('"' == *p || '\\' == *p)
		{
			out += '\\';
			out += (char)*p;
		}
		else if (0x20 > *p)
		{
			char buf[8];

			snprintf(buf, sizeof(buf), "\\u%04x", *p);
			out += buf;
		}
		else
			out += (char)*p;
	}

	return out + "\"";
}

static int print_value(const char *server, unsigned short port, const char *host, const char *key,
		const char *value, unsigned char state, tvk_uint64_t *lastlogsize, const int *mtime, const int *timestamp,
		const char *source, const unsigned short *severity, const int *logeventid, unsigned char flags)
{
	(void)server;
	(void)port;
	(void)host;
	(void)state;
	(void)timestamp;
	(void)source;
	(void)severity;
	(void)logeventid;

	if (0 < refuse_count)
	{
		refuse_count--;
		return FAIL;
	}

	fprintf(out, "{\"key\":%s,\"value\":%s,\"lastlogsize\":" TVK_FS_UI64 ",\"mtime\":%d,\"flags\":%u}\n",
			json_string(key).c_str(), json_string(value).c_str(), NULL != lastlogsize ? *lastlogsize : 0,
			NULL != mtime ? *mtime : 0, (unsigned int)flags);

	return SUCCEED;
}

static unsigned char flags_of_key(const char *key)
{
	static const struct
	{
		const char *name;
		unsigned char flags;
	} keys[] = {{"log", ACTIVE_FLAG_LOG}, {"logrt", ACTIVE_FLAG_LOGRT},
			{"log.count", ACTIVE_FLAG_LOG | ACTIVE_FLAG_COUNT},
			{"logrt.count", ACTIVE_FLAG_LOGRT | ACTIVE_FLAG_COUNT}};
	size_t len = strcspn(key, "[");

	for (const auto &k : keys)
	{
		if (strlen(k.name) == len && 0 == strncmp(k.name, key, len))
			return k.flags;
	}

	fprintf(stderr, "not a log item key: %s\n", key);
	exit(EXIT_FAILURE);
}

static void add_expression(tvk_vector_ptr_t *regexps, const char *arg)
{
	std::string s = arg;
	size_t a = s.find(':'), b = (std::string::npos == a ? a : s.find(':', a + 1)),
		   c = (std::string::npos == b ? b : s.find(':', b + 1));

	if (std::string::npos == c)
	{
		fprintf(stderr, "expected name:type:case:expression, not %s\n", arg);
		exit(EXIT_FAILURE);
	}

	add_regexp_ex(regexps, s.substr(0, a).c_str(), s.substr(c + 1).c_str(),
			atoi(s.substr(a + 1, b - a - 1).c_str()), ',', atoi(s.substr(b + 1, c - b - 1).c_str()));
}

static void check_items(const char *server, unsigned short port, const tvk_vector_ptr_t *regexps,
		std::vector<TVK_ACTIVE_METRIC> &items, tvk_vector_pre_persistent_t *prep_vec)
{
	for (auto &m : items)
	{
		tvk_uint64_t lastlogsize_sent = m.lastlogsize;
		int mtime_sent = m.mtime;
		char *error = NULL;

		if (SUCCEED !=
				process_log_check(
						server, port, regexps, &m, print_value, &lastlogsize_sent, &mtime_sent, &error, prep_vec))
		{
			fprintf(out, "{\"key\":%s,\"fail\":%s}\n", json_string(m.key_orig).c_str(),
					json_string(NULL != error ? error : "").c_str());
			tvk_free(error);
		}
		else
			m.flags &= (unsigned char)~ACTIVE_FLAG_NEW;

		fprintf(out,
				"{\"key\":%s,\"state\":{\"lastlogsize\":" TVK_FS_UI64 ",\"mtime\":%d,\"error_count\":%d,"
				"\"big_rec\":%d,\"skip_old_data\":%u,\"files\":%d,\"lastlogsize_sent\":" TVK_FS_UI64
				",\"mtime_sent\":%d}}\n",
				json_string(m.key_orig).c_str(), m.lastlogsize, m.mtime, m.error_count, m.big_rec,
				(unsigned int)m.skip_old_data, m.logfiles_num, lastlogsize_sent, mtime_sent);
	}
}

int main(int argc, char **argv)
{
	const char *server = "127.0.0.1", *log_file = NULL;
	unsigned short port = 10051;
	int opt, level = LOGLEVEL_WARNING;
	std::vector<TVK_ACTIVE_METRIC> items;
	tvk_vector_ptr_t regexps;
	tvk_vector_pre_persistent_t prep_vec;
	char *error = NULL;

	tvk_vector_ptr_create(&regexps);
	tvk_vector_pre_persistent_create(&prep_vec);
	CONFIG_HOSTNAME = tvk_strdup(NULL, "tvkhost");

	while (-1 != (opt = getopt(argc, argv, "s:P:l:d:m:e:k:r:L:M:NST:B:")))
	{
		TVK_ACTIVE_METRIC *m = (items.empty() ? NULL : &items.back());

		if (NULL == m && NULL != strchr("rLMNSTB", opt))
		{
			fprintf(stderr, "-%c before the first -k\n", opt);
			return EXIT_FAILURE;
		}

		switch (opt)
		{
			case 's':
				server = optarg;
				break;
			case 'P':
				port = (unsigned short)atoi(optarg);
				break;
			case 'l':
				log_file = optarg;
				break;
			case 'd':
				level = atoi(optarg);
				break;
			case 'm':
				CONFIG_MAX_LINES_PER_SECOND = atoi(optarg);
				break;
			case 'e':
				add_expression(&regexps, optarg);
				break;
			case 'k':
			{
				TVK_ACTIVE_METRIC n;

				memset(&n, 0, sizeof(n));
				n.key = tvk_strdup(NULL, optarg);
				n.key_orig = tvk_strdup(NULL, optarg);
				n.refresh = 1;
				n.flags = flags_of_key(optarg);
				items.push_back(n);
				break;
			}
			case 'r':
				m->refresh = atoi(optarg);
				break;
			case 'L':
				m->lastlogsize = strtoull(optarg, NULL, 10);
				break;
			case 'M':
				m->mtime = atoi(optarg);
				break;
			case 'N':
				m->flags |= ACTIVE_FLAG_NEW;
				break;
			case 'S':
				m->skip_old_data = 1;
				break;
			case 'T':
				m->start_time = atof(optarg);
				break;
			case 'B':
				m->processed_bytes = strtoull(optarg, NULL, 10);
				break;
			default:
				return EXIT_FAILURE;
		}
	}

	FILE *in;

	if (NULL == (out = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "w")) ||
			NULL == (in = fdopen(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3), "r")))
	{
		fprintf(stderr, "cannot duplicate the standard streams: %s\n", strerror(errno));
		return EXIT_FAILURE;
	}

	setvbuf(out, NULL, _IOLBF, 0);

	if (SUCCEED != tvk_locks_create(&error) ||
			SUCCEED != tarvik_open_log(NULL != log_file ? LOGTYPE_FILE : LOGTYPE_CONSOLE, level, log_file, &error))
	{
		fprintf(stderr, "cannot open log: %s\n", error);
		return EXIT_FAILURE;
	}

	char *buf = NULL;
	size_t buf_alloc = 0;
	ssize_t n;

	while (-1 != (n = getline(&buf, &buf_alloc, in)))
	{
		std::string line(buf, (size_t)n - ('\n' == buf[n - 1] ? 1 : 0));

		if ("check" == line)
			check_items(server, port, &regexps, items, &prep_vec);
		else if (0 == line.compare(0, 7, "refuse "))
			refuse_count = atoi(line.c_str() + 7);
		else if ("confirm" == line)
		{
			tvk_write_persistent_files(&prep_vec);
			tvk_clean_pre_persistent_elements(&prep_vec);
		}
		else if ("quit" == line)
			break;
		else
		{
			fprintf(stderr, "unknown command: %s\n", line.c_str());
			return EXIT_FAILURE;
		}

		fprintf(out, "done\n");
	}

	for (auto &m : items)
	{
		destroy_logfile_list(&m.logfiles, NULL, &m.logfiles_num);
		tvk_free(m.key);
		tvk_free(m.key_orig);
		tvk_free(m.persistent_file_name);
	}

	free(buf);
	tvk_clean_pre_persistent_elements(&prep_vec);
	tvk_vector_pre_persistent_destroy(&prep_vec);
	tvk_regexp_clean_expressions(&regexps);
	tvk_vector_ptr_destroy(&regexps);

	return EXIT_SUCCESS;
}
