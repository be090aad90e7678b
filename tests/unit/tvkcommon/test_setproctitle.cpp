// Process titles over a fake argument and environment area laid out the way
// the kernel lays out a new process's strings.
#include "tvktest.h"
#include "setproctitle.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

const size_t GUARD = 16;

struct fake_area
{
	std::vector<char> buf; // the strings, then GUARD bytes of 'G'
	std::vector<char> away; // strings not contiguous with the others
	std::vector<char *> argv, envp;
	size_t size = 0; // of the contiguous run
};

// env entries starting with '!' are placed away from the area
void build(fake_area &a, const std::vector<std::string> &args, const std::vector<std::string> &env)
{
	a.buf.assign(4096, 'G');
	a.away.assign(4096, '\0');

	size_t off = 0, away_off = 0;
	std::vector<size_t> arg_off, env_off;
	std::vector<bool> env_away;

	for (const auto &s : args)
	{
		arg_off.push_back(off);
		memcpy(&a.buf[off], s.c_str(), s.size() + 1);
		off += s.size() + 1;
	}

	for (const auto &s : env)
	{
		if ('!' == s[0])
		{
			env_off.push_back(away_off);
			env_away.push_back(true);
			memcpy(&a.away[away_off], s.c_str() + 1, s.size());
			away_off += s.size();
			continue;
		}

		env_off.push_back(off);
		env_away.push_back(false);
		memcpy(&a.buf[off], s.c_str(), s.size() + 1);
		off += s.size() + 1;
	}

	a.size = off;

	for (size_t o : arg_off)
		a.argv.push_back(&a.buf[o]);

	a.argv.push_back(nullptr);

	for (size_t i = 0; i < env_off.size(); i++)
		a.envp.push_back(env_away[i] ? &a.away[env_off[i]] : &a.buf[env_off[i]]);

	a.envp.push_back(nullptr);
}

// the area as the kernel reads a rewritten title: from its start to the first NUL
std::string title(const fake_area &a)
{
	return std::string(a.buf.data(), strnlen(a.buf.data(), a.size));
}

bool tail_zero(const fake_area &a, size_t from)
{
	for (size_t i = from; i < a.size; i++)
	{
		if ('\0' != a.buf[i])
			return false;
	}

	return true;
}

bool guard_intact(const fake_area &a)
{
	for (size_t i = a.size; i < a.size + GUARD; i++)
	{
		if ('G' != a.buf[i])
			return false;
	}

	return true;
}

// The title state is set once per process: every scenario runs in a child.
// The scenario returns "" or the first failure.
void in_child(const std::function<std::string()> &scenario)
{
	child_result r = run_in_child([&] {
		std::string err = scenario();

		fputs(err.c_str(), stderr);
		fflush(stderr);
		_exit(err.empty() ? 0 : 1);
	});

	EXPECT_EQ(0, r.exit_code) << r.err;
}

#define CHECK(cond, what) \
	do \
	{ \
		if (!(cond)) \
			return std::string(what); \
	} while (0)

TEST(ProcessTitle, WholeCommandLineThenStatus)
{
	in_child([] {
		fake_area a;

		build(a, {"prog", "-c", "/etc/a.conf"}, {"HOME=/root", "PATH=/usr/bin:/bin:/usr/sbin"});
		environ = a.envp.data();

		char **argv = setproctitle_save_env(3, a.argv.data());

		CHECK(argv != a.argv.data(), "the received array returned");
		setproctitle_set_status("collector [idle 1 sec]");

		CHECK(title(a) == "prog -c /etc/a.conf: collector [idle 1 sec]", "title: " + title(a));
		CHECK(tail_zero(a, title(a).size()), "rest of the area not zeroed");
		CHECK(guard_intact(a), "wrote past the area");

		// the program's own copies are untouched by the title
		CHECK(0 == strcmp(argv[0], "prog") && 0 == strcmp(argv[1], "-c") && 0 == strcmp(argv[2], "/etc/a.conf") &&
						nullptr == argv[3],
				"argument copies changed");
		CHECK(nullptr != getenv("HOME") && 0 == strcmp(getenv("HOME"), "/root"), "environment lost");
		CHECK(nullptr != getenv("PATH") && 0 == strcmp(getenv("PATH"), "/usr/bin:/bin:/usr/sbin"),
				"environment lost");

		setproctitle_free_env();
		CHECK(environ == a.envp.data(), "received environment not restored");
		CHECK('\0' == *a.envp[0] && '\0' == *a.envp[1], "moved entries not emptied");

		return std::string();
	});
}

TEST(ProcessTitle, CutToTheAreaAndShorterLeavesNoTrace)
{
	in_child([] {
		fake_area a;

		build(a, {"prog"}, {"A=12345678901234567890"});
		environ = a.envp.data();
		setproctitle_save_env(1, a.argv.data());

		// "prog: " and the room left: the area less 6 bytes and the terminator
		size_t room = a.size - 6 - 1;
		std::string longer(200, 'x');

		setproctitle_set_status(longer.c_str());
		CHECK(title(a) == "prog: " + std::string(room, 'x'), "cut title: " + title(a));
		CHECK(guard_intact(a), "wrote past the area");

		setproctitle_set_status("bb");
		CHECK(title(a) == "prog: bb", "shorter title: " + title(a));
		CHECK(tail_zero(a, 8), "trace of the longer title");

		setproctitle_set_status("");
		CHECK(title(a) == "prog: ", "empty status: " + title(a));
		CHECK(tail_zero(a, 6), "trace of the previous title");

		setproctitle_free_env();
		return std::string();
	});
}

TEST(ProcessTitle, NoRoomShowsNothingAndKeepsTrying)
{
	in_child([] {
		fake_area a;

		// nothing lies behind the last argument: the area is the command line alone
		build(a, {"prog", "-c", "/a"}, {"!HOME=/root"});
		environ = a.envp.data();

		std::vector<char> before(a.buf.begin(), a.buf.begin() + (long)a.size);

		setproctitle_save_env(3, a.argv.data());
		setproctitle_set_status("collector");
		setproctitle_set_status("collector again");

		CHECK(std::equal(before.begin(), before.end(), a.buf.begin()), "area changed without room");
		CHECK(0 == strcmp(getenv("HOME"), "/root"), "environment lost");

		setproctitle_free_env();
		return std::string();
	});
}

TEST(ProcessTitle, EnvironmentStringOutOfLineEndsTheArea)
{
	in_child([] {
		fake_area a;

		// B lies elsewhere; C lies right behind A, but after B in the array
		build(a, {"prog"}, {"A=1", "!B=2", "C=333333333333"});
		environ = a.envp.data();

		char *b = a.envp[1], *c = a.envp[2];

		setproctitle_save_env(1, a.argv.data());

		CHECK('\0' == *a.envp[0], "A not moved");
		CHECK(b == a.envp[1] && c == a.envp[2], "entries after the break moved");
		CHECK(0 == strcmp(getenv("A"), "1") && 0 == strcmp(getenv("B"), "2") &&
						0 == strcmp(getenv("C"), "333333333333"),
				"environment lost");

		setproctitle_set_status("a status longer than the area of prog and A");

		// the area ends with A: C's string is not overwritten
		CHECK(title(a) == "prog: a ", "title: " + title(a));
		CHECK(0 == strcmp(c, "C=333333333333"), "string after the area overwritten");

		setproctitle_free_env();
		CHECK(environ == a.envp.data() && '\0' == *a.envp[0] && 0 == strcmp(a.envp[1], "B=2"),
				"environment not restored");

		return std::string();
	});
}

TEST(ProcessTitle, DisabledWithoutArguments)
{
	in_child([] {
		char **none = nullptr;

		CHECK(nullptr == setproctitle_save_env(0, none), "argv not returned");
		setproctitle_set_status("ignored");
		setproctitle_free_env();

		return std::string();
	});
}

} // namespace
