// The network items through the dispatcher (process), each beside a plain C
// client doing the same exchange, in the same run: net.dns.record of an A
// record beside res_nquery, and web.page.get of a page beside a client that
// sends the same request and reads until the server closes.  The ratios of
// the best real times are printed at the end.
//
// The servers come from outside (bench/netitems.sh starts them in a private
// network namespace); without them the benchmarks stop with an error.
//
//     TVK_BENCH_DNS_SERVER  the name server's address (default 127.0.0.1)
//     TVK_BENCH_DNS_NAME    a name it answers with an A record (default bench.test)
//     TVK_BENCH_WEB_PORT    the port of the web server on 127.0.0.1 (required for the web pair)
//     TVK_BENCH_WEB_PATH    the page (default /page.html)
#include "common.h"
#include "sysinfo.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

const char *env_or(const char *name, const char *fallback)
{
	const char *value = getenv(name);

	return NULL != value && '\0' != *value ? value : fallback;
}

const char *dns_server(void)
{
	return env_or("TVK_BENCH_DNS_SERVER", "127.0.0.1");
}

const char *dns_name(void)
{
	return env_or("TVK_BENCH_DNS_NAME", "bench.test");
}

const char *web_port(void)
{
	return env_or("TVK_BENCH_WEB_PORT", "");
}

const char *web_path(void)
{
	return env_or("TVK_BENCH_WEB_PATH", "/page.html");
}

// ---- the references: what a small C program does for the same value ----

// One A query the way a program on its own would ask it: a fresh resolver
// state aimed at the server, the query, the state closed.  The answer's
// length, or -1.
int ref_dns_query(const char *server, const char *name)
{
	struct __res_state res;
	unsigned char answer[NS_PACKETSZ];
	int len;

	memset(&res, 0, sizeof(res));

	if (-1 == res_ninit(&res))
		return -1;

	res.nsaddr_list[0].sin_family = AF_INET;
	res.nsaddr_list[0].sin_port = htons(NS_DEFAULTPORT);
	inet_pton(AF_INET, server, &res.nsaddr_list[0].sin_addr);
	res.nscount = 1;
	len = res_nquery(&res, name, ns_c_in, ns_t_a, answer, sizeof(answer));
	res_nclose(&res);

	return len;
}

// One GET over a new connection, read until the server closes: the bytes
// received, or -1.
long ref_http_get(unsigned short port, const char *request, size_t request_len, char *buf, size_t size)
{
	struct sockaddr_in sa;
	size_t sent = 0, total = 0;
	ssize_t n;
	int fd;

	if (-1 == (fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)))
		return -1;

	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	if (-1 == connect(fd, (struct sockaddr *)&sa, sizeof(sa)))
		goto fail;

	while (sent < request_len)
	{
		if (0 >= (n = send(fd, request + sent, request_len - sent, MSG_NOSIGNAL)))
			goto fail;

		sent += (size_t)n;
	}

	while (0 < (n = recv(fd, buf + total, size - total, 0)))
	{
		total += (size_t)n;

		if (total == size)
			goto fail;
	}

	if (0 > n)
		goto fail;

	close(fd);

	return (long)total;
fail:
	close(fd);

	return -1;
}

// ---- the items ----

// the item's text value, or the state stopped with its message
bool item_value(benchmark::State &state, const std::string &key, std::string *value)
{
	AGENT_RESULT result;
	bool ok;

	init_result(&result);

	if ((ok = (SUCCEED == process(key.c_str(), 0, &result))))
	{
		if (NULL != value)
			*value = 0 != (result.type & RESULT_TYPE_TEXT) ? result.text : "";
	}
	else
	{
		state.SkipWithError(
				(key + ": " + (0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "failed")).c_str());
	}

	free_result(&result);

	return ok;
}

std::string dns_key(void)
{
	return std::string("net.dns.record[") + dns_server() + "," + dns_name() + ",A]";
}

std::string web_key(void)
{
	return std::string("web.page.get[127.0.0.1,") + web_path() + "," + web_port() + "]";
}

void BM_NetDnsRecord(benchmark::State &state)
{
	const std::string key = dns_key();

	for (auto _ : state)
	{
		if (!item_value(state, key, NULL))
			break;
	}
}

void BM_ReferenceResNquery(benchmark::State &state)
{
	for (auto _ : state)
	{
		if (0 >= ref_dns_query(dns_server(), dns_name()))
		{
			state.SkipWithError("res_nquery failed: is the name server running?");
			break;
		}
	}
}

void BM_WebPageGet(benchmark::State &state)
{
	const std::string key = web_key();
	std::string page;

	if ('\0' == *web_port())
	{
		state.SkipWithError("TVK_BENCH_WEB_PORT is not set");
		return;
	}

	for (auto _ : state)
	{
		if (!item_value(state, key, &page))
			break;
	}

	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page.size());
}

void BM_ReferenceHttpGet(benchmark::State &state)
{
	static char buf[1024 * 1024];
	const std::string request =
			std::string("GET ") + web_path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
	long len = 0;

	if ('\0' == *web_port())
	{
		state.SkipWithError("TVK_BENCH_WEB_PORT is not set");
		return;
	}

	for (auto _ : state)
	{
		if (0 >= (len = ref_http_get(
						  (unsigned short)atoi(web_port()), request.data(), request.size(), buf, sizeof(buf))))
		{
			state.SkipWithError("the plain client failed: is the web server running?");
			break;
		}
	}

	state.SetBytesProcessed((int64_t)state.iterations() * len);
}

BENCHMARK(BM_NetDnsRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReferenceResNquery)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WebPageGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReferenceHttpGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	ratio_reporter reporter;

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	init_metrics();
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	free_metrics();

	const struct
	{
		const char *item, *reference, *what;
	} rows[] = {{"BM_NetDnsRecord", "BM_ReferenceResNquery", "net.dns.record / res_nquery"},
			{"BM_WebPageGet", "BM_ReferenceHttpGet", "web.page.get / plain client"}};

	printf("\n");

	for (const auto &r : rows)
	{
		auto ours = reporter.best.find(r.item), ref = reporter.best.find(r.reference);

		if (reporter.best.end() != ours && reporter.best.end() != ref && 0 < ref->second)
		{
			printf("%s: %.1f us / %.1f us per query = %.2f (goal: at most 1.3)\n", r.what, ours->second,
					ref->second, ours->second / ref->second);
		}
	}

	return 0;
}
