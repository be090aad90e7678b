// A /proc tree of made-up processes below a temporary root prefix of the
// compatibility layer, for the tests of the layer, the process items and the
// collector's per-process statistics.
#ifndef TVK_TEST_PROC_FIXTURE_H
#define TVK_TEST_PROC_FIXTURE_H

#include "tvkcompat.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// one process: what its stat, status and cmdline files say
struct fixture_proc
{
	int pid;
	std::string comm;
	char state;
	unsigned int uid;
	std::string cmdline; // the raw file: arguments each ended by a NUL
	unsigned long long utime, stime, starttime; // clock ticks
	unsigned long long vsize; // bytes
	unsigned long long rss; // pages, as VmRSS of status (none for 0)
	bool with_cmdline = true;
};

class ProcTree
{
  public:
	std::string root;

	// a tree with the boot time and the memory total every psinfo read needs
	void create(unsigned long long btime = 1700000000, unsigned long long memtotal_kib = 4096)
	{
		char tmpl[] = "/tmp/tvkproc.XXXXXX";

		if (nullptr == mkdtemp(tmpl))
			abort();

		root = tmpl;
		std::filesystem::create_directories(root + "/proc");
		write("stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 1 2 3\nctxt 5\nbtime " + std::to_string(btime) + "\n");
		write("meminfo", "MemTotal:       " + std::to_string(memtotal_kib) + " kB\nMemFree:  1 kB\n");
		lx_compat_set_root(root.c_str());
	}

	void destroy()
	{
		lx_compat_set_root(NULL);
		std::filesystem::remove_all(root);
	}

	void write(const std::string &name, const std::string &content)
	{
		std::ofstream(root + "/proc/" + name, std::ios::trunc | std::ios::binary) << content;
	}

	void add(const fixture_proc &p)
	{
		std::string dir = std::to_string(p.pid);
		std::string stat = dir + " (" + p.comm + ") " + p.state + " 1 1 1 0 -1 4194560 10 0 0 0 " +
				std::to_string(p.utime) + " " + std::to_string(p.stime) + " 0 0 20 0 1 0 " +
				std::to_string(p.starttime) + " " + std::to_string(p.vsize) + " " + std::to_string(p.rss) +
				" 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

		std::filesystem::create_directories(root + "/proc/" + dir);
		write(dir + "/stat", stat);
		write(dir + "/status",
				"Name:\t" + p.comm + "\nUmask:\t0022\nState:\t" + p.state + "\nTgid:\t" + dir + "\nPid:\t" + dir +
						"\nPPid:\t1\nUid:\t" + std::to_string(p.uid) + "\t" + std::to_string(p.uid + 1) + "\t" +
						std::to_string(p.uid + 2) + "\t" + std::to_string(p.uid + 3) + "\nGid:\t0\t0\t0\t0\n" +
						(0 != p.rss ? "VmRSS:\t" + std::to_string(p.rss * sysconf(_SC_PAGESIZE) / 1024) + " kB\n"
									: std::string()));

		if (p.with_cmdline)
			write(dir + "/cmdline", p.cmdline);
		else
			std::filesystem::remove(root + "/proc/" + dir + "/cmdline");
	}

	void remove(int pid)
	{
		std::filesystem::remove_all(root + "/proc/" + std::to_string(pid));
	}
};

#endif
