// Passive checks: agent.ping at full concurrency against tarvik_agentd with
// its default three listeners and, in the same run, against a minimal
// reference server built here with the same process model (three forked
// processes accepting on one shared listening socket, select then accept,
// one framed request and one framed reply per connection, no item logic).
// Prints both rates, their ratio, p50/p99 latency and the proportional set
// size of every agent process after start and after the measured requests.
//
//     build-bench/bench/bench_passive [path/to/tarvik_agentd] [requests] [clients]
//
// The load generator and the reference server only use the kernel's socket
// interface, so they share no code with the agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char key[] = "agent.ping";

std::string frame(const std::string &payload)
{
	std::string f = "TVKD\x01";
	uint32_t len = (uint32_t)payload.size(), reserved = 0;

	// little-endian lengths on this little-endian host
	f.append((const char *)&len, 4);
	f.append((const char *)&reserved, 4);

	return f + payload;
}

bool read_all(int fd, char *buf, size_t len)
{
	while (0 < len)
	{
		ssize_t n = read(fd, buf, len);

		if (0 >= n)
			return false;

		buf += n;
		len -= (size_t)n;
	}

	return true;
}

// one listener of the reference server: never returns
[[noreturn]] void reference_listener(int lfd, const std::string &reply)
{
	for (;;)
	{
		fd_set set;

		FD_ZERO(&set);
		FD_SET(lfd, &set);

		if (0 >= select(lfd + 1, &set, NULL, NULL, NULL))
			continue;

		int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);

		if (-1 == fd)
			continue;

		char header[13];

		if (read_all(fd, header, sizeof(header)) && 0 == memcmp(header, "TVKD\x01", 5))
		{
			uint32_t len;

			memcpy(&len, header + 5, 4);

			std::vector<char> payload(len);

			if (len < 65536 && read_all(fd, payload.data(), len))
				(void)!write(fd, reply.data(), reply.size());
		}

		close(fd);
	}
}

int listen_on(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
	struct sockaddr_in addr = {};

	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	addr.sin_family = AF_INET;
	addr.sin_port = htons((uint16_t)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	if (0 != bind(fd, (struct sockaddr *)&addr, sizeof(addr)) || 0 != listen(fd, 128))
	{
		perror("reference server");
		exit(1);
	}

	return fd;
}

std::vector<pid_t> start_reference(int port)
{
	int lfd = listen_on(port);
	std::vector<pid_t> pids;

	for (int i = 0; i < 3; i++)
	{
		pid_t pid = fork();

		if (0 == pid)
			reference_listener(lfd, frame("1"));

		pids.push_back(pid);
	}

	close(lfd);

	return pids;
}

bool connect_to(int port, int *out)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};

	addr.sin_family = AF_INET;
	addr.sin_port = htons((uint16_t)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	if (0 != connect(fd, (struct sockaddr *)&addr, sizeof(addr)))
	{
		close(fd);
		return false;
	}

	*out = fd;

	return true;
}

// one request: connect, send, read the reply until the server closes
bool ask(int port, const std::string &request, const std::string &expected)
{
	int fd;
	char buf[256];
	std::string got;
	ssize_t n;

	if (!connect_to(port, &fd))
		return false;

	if ((ssize_t)request.size() != write(fd, request.data(), request.size()))
	{
		close(fd);
		return false;
	}

	while (0 < (n = read(fd, buf, sizeof(buf))))
		got.append(buf, (size_t)n);

	close(fd);

	return got == expected;
}

// user and system time of the processes, in seconds
double cpu_seconds(const std::vector<pid_t> &pids)
{
	double total = 0;

	for (pid_t pid : pids)
	{
		std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
		std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		size_t p = text.rfind(')');
		unsigned long utime = 0, stime = 0;

		if (std::string::npos == p)
			continue;

		// after the name: state and ten more fields, then utime and stime
		if (2 ==
				sscanf(text.c_str() + p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
						&stime))
		{
			total += (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
		}
	}

	return total;
}

struct result
{
	double rate;
	double p50_us, p99_us;
	long failures;
	double cpu_us; // server CPU time per request
};

std::vector<pid_t> children_of(pid_t parent);

result load(int port, long requests, int clients, const std::vector<pid_t> &server)
{
	double cpu_before = cpu_seconds(server);
	const std::string request = frame(key), expected = frame("1");
	std::atomic<long> next(0), failures(0);
	std::vector<std::vector<double>> latencies((size_t)clients);
	std::vector<std::thread> threads;

	auto begin = std::chrono::steady_clock::now();

	for (int c = 0; c < clients; c++)
	{
		threads.emplace_back([&, c]() {
			while (next++ < requests)
			{
				auto t0 = std::chrono::steady_clock::now();

				if (!ask(port, request, expected))
					failures++;

				latencies[(size_t)c].push_back(
						std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
			}
		});
	}

	for (auto &t : threads)
		t.join();

	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	std::vector<double> all;

	for (auto &l : latencies)
		all.insert(all.end(), l.begin(), l.end());

	std::sort(all.begin(), all.end());

	double cpu = cpu_seconds(server) - cpu_before;

	return {(double)requests / seconds, all[all.size() / 2], all[all.size() * 99 / 100], failures.load(),
			cpu * 1e6 / (double)requests};
}

// a field of /proc/<pid>/smaps_rollup, in KiB
long rollup_kib(pid_t pid, const char *field)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
	std::string line;
	size_t len = strlen(field);

	while (std::getline(f, line))
	{
		if (0 == line.compare(0, len, field))
			return atol(line.c_str() + len);
	}

	return -1;
}

std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> found;
	std::string cmd = "ps -o pid= --ppid " + std::to_string(parent);
	FILE *p = popen(cmd.c_str(), "r");
	int pid;

	while (1 == fscanf(p, "%d", &pid))
		found.push_back(pid);

	pclose(p);

	return found;
}

// PSS moves with what other processes of the machine share of the same
// libraries; private dirty memory is the agent's own
void print_pss(const char *when, pid_t agent)
{
	std::vector<pid_t> pids = children_of(agent);
	long total = 0, dirty = 0;

	pids.insert(pids.begin(), agent);
	printf("PSS %s:", when);

	for (pid_t p : pids)
	{
		long kib = rollup_kib(p, "Pss:");

		total += kib;
		dirty += rollup_kib(p, "Private_Dirty:");
		printf(" %d=%ld", (int)p, kib);
	}

	printf(" KiB, total %.2f MiB; private dirty total %ld KiB\n", (double)total / 1024, dirty);
}

int free_port()
{
	for (int port = 21000 + (int)(getpid() % 5000);; port++)
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in addr = {};

		addr.sin_family = AF_INET;
		addr.sin_port = htons((uint16_t)port);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

		bool ok = 0 == bind(fd, (struct sockaddr *)&addr, sizeof(addr));

		close(fd);

		if (ok)
			return port;
	}
}

void wait_ready(int port)
{
	for (int i = 0; i < 500; i++)
	{
		if (ask(port, frame(key), frame("1")))
			return;

		usleep(10000);
	}

	fprintf(stderr, "server on port %d does not answer\n", port);
	exit(1);
}

pid_t start_agent(const std::string &agentd, const std::string &dir, int port)
{
	std::string conf = dir + "/agent.conf";
	std::ofstream f(conf);

	f << "Server=127.0.0.1\nHostname=bench\nListenIP=127.0.0.1\nListenPort=" << port
	  << "\nAllowRoot=1\n"
		 "LogType=file\nLogFile="
	  << dir << "/agent.log\nPidFile=" << dir << "/agent.pid\n";
	f.close();

	pid_t pid = fork();

	if (0 == pid)
	{
		execl(agentd.c_str(), agentd.c_str(), "-f", "-c", conf.c_str(), (char *)NULL);
		_exit(127);
	}

	return pid;
}

void report(const char *name, const result &r)
{
	printf("%-10s %9.0f requests/s  p50 %7.1f us  p99 %7.1f us  server CPU %5.1f us/request  failures %ld\n", name,
			r.rate, r.p50_us, r.p99_us, r.cpu_us, r.failures);
}

} // namespace

int main(int argc, char **argv)
{
	std::string self = argv[0], agentd;
	long requests = 2 < argc ? atol(argv[2]) : 100000;
	int clients = 3 < argc ? atoi(argv[3]) : 32;

	if (1 < argc)
		agentd = argv[1];
	else
		agentd = self.substr(0, self.rfind('/') + 1) + "../bin/tarvik_agentd";

	char tmpl[] = "/tmp/tvk_bench_passive.XXXXXX";
	std::string dir = mkdtemp(tmpl);

	signal(SIGPIPE, SIG_IGN);

	int agent_port = free_port();
	pid_t agent = start_agent(agentd, dir, agent_port);

	wait_ready(agent_port);
	usleep(200000);

	int ref_port = free_port();
	std::vector<pid_t> reference = start_reference(ref_port);

	wait_ready(ref_port);

	printf("%ld requests of \"%s\" per round from %d concurrent clients, 3 listeners each\n", requests, key,
			clients);
	print_pss("after start", agent);

	std::vector<pid_t> agent_pids = children_of(agent);

	agent_pids.push_back(agent);

	// warm both up, then alternate so that neither gets a quieter machine
	load(agent_port, 2000, clients, agent_pids);
	load(ref_port, 2000, clients, reference);

	result best_agent = {0, 0, 0, 0, 0}, best_ref = {0, 0, 0, 0, 0};
	double agent_cpu = 1e9, ref_cpu = 1e9;

	for (int round = 0; round < 3; round++)
	{
		result a = load(agent_port, requests, clients, agent_pids),
			   r = load(ref_port, requests, clients, reference);

		report("agent", a);
		report("reference", r);

		if (a.rate > best_agent.rate)
			best_agent = a;

		if (r.rate > best_ref.rate)
			best_ref = r;

		agent_cpu = std::min(agent_cpu, a.cpu_us);
		ref_cpu = std::min(ref_cpu, r.cpu_us);

		if (0 == round)
			print_pss("after the first round", agent);
	}

	print_pss("after all rounds", agent);
	printf("best rates: agent %.0f/s, reference %.0f/s, ratio %.2f (goal: at least 0.80)\n", best_agent.rate,
			best_ref.rate, best_agent.rate / best_ref.rate);
	printf("least server CPU per request: agent %.1f us, reference %.1f us, ratio reference/agent %.2f\n",
			agent_cpu, ref_cpu, ref_cpu / agent_cpu);

	kill(agent, SIGTERM);
	waitpid(agent, NULL, 0);

	for (pid_t p : reference)
	{
		kill(p, SIGKILL);
		waitpid(p, NULL, 0);
	}

	std::string cmd = "rm -rf '" + dir + "'";

	(void)!system(cmd.c_str());

	return 0;
}
