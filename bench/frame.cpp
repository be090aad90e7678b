// Framed messages over a socket pair: one thread sends a frame with
// tvk_tcp_send_ext, the benchmark thread receives it with tvk_tcp_recv_ext
// and answers one byte, and only then the next frame goes out (a receiver
// takes one frame per exchange, as on every connection of the programs),
// for payloads of 100 B, 16 KiB and 1 MiB.  The reference moves the same
// bytes the same way with plain send() and recv() loops in the same run;
// the ratio of the two is printed at the end.

#include "common.h"
#include "comms.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace
{

const int64_t sizes[] = {100, 16384, 1 << 20};

std::string payload(size_t n)
{
	std::string p(n, '\0');

	for (size_t i = 0; i < n; i++)
		p[i] = (char)('a' + i % 26);

	return p;
}

void BM_FrameSendRecv(benchmark::State &state)
{
	const std::string data = payload((size_t)state.range(0));
	int fds[2];
	tvk_socket_t rx, tx;

	if (0 != socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
	{
		state.SkipWithError("socketpair");
		return;
	}

	tvk_socket_clean(&rx);
	tvk_socket_clean(&tx);
	rx.socket = fds[0];
	tx.socket = fds[1];
	rx.connection_type = tx.connection_type = TVK_CONN_UNENCRYPTED;

	// sends a frame after each answer, until the receiving end is closed
	std::thread sender([&]() {
		char ack;

		while (SUCCEED == tvk_tcp_send_ext(&tx, data.data(), data.size(), 0, TVK_FRAME_FLAG_PROTOCOL, 0) &&
				1 == recv(fds[1], &ack, 1, 0))
			;
	});

	for (auto _ : state)
	{
		if ((ssize_t)data.size() + 13 != tvk_tcp_recv_ext(&rx, 0, 0))
		{
			state.SkipWithError(tvk_socket_strerror());
			break;
		}

		benchmark::DoNotOptimize(rx.buffer);
		send(fds[0], "k", 1, MSG_NOSIGNAL);
	}

	tvk_tcp_close(&rx);
	sender.join();
	tvk_tcp_close(&tx);

	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(data.size() + 13));
}
BENCHMARK(BM_FrameSendRecv)->Arg(sizes[0])->Arg(sizes[1])->Arg(sizes[2]);

// the same bytes per message, moved by the plainest loops
void BM_RawSendRecv(benchmark::State &state)
{
	const std::string data = "TVKD" + std::string(9, '\0') + payload((size_t)state.range(0));
	std::vector<char> buf(data.size());
	int fds[2];

	if (0 != socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
	{
		state.SkipWithError("socketpair");
		return;
	}

	std::thread sender([&]() {
		char ack;

		do
		{
			for (size_t off = 0; off < data.size();)
			{
				ssize_t n = send(fds[1], data.data() + off, data.size() - off, MSG_NOSIGNAL);

				if (0 >= n)
					return;

				off += (size_t)n;
			}
		} while (1 == recv(fds[1], &ack, 1, 0));
	});

	for (auto _ : state)
	{
		for (size_t got = 0; got < data.size();)
		{
			ssize_t n = recv(fds[0], buf.data() + got, buf.size() - got, 0);

			if (0 >= n)
			{
				state.SkipWithError("recv");
				break;
			}

			got += (size_t)n;
		}

		benchmark::DoNotOptimize(buf.data());
		send(fds[0], "k", 1, MSG_NOSIGNAL);
	}

	close(fds[0]);
	sender.join();
	close(fds[1]);

	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_RawSendRecv)->Arg(sizes[0])->Arg(sizes[1])->Arg(sizes[2]);

} // namespace

int main(int argc, char **argv)
{
	ratio_reporter reporter;

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	for (int64_t size : sizes)
	{
		const std::string arg = std::to_string(size);
		auto ours = reporter.best.find("BM_FrameSendRecv/" + arg),
			 ref = reporter.best.find("BM_RawSendRecv/" + arg);

		if (reporter.best.end() != ours && reporter.best.end() != ref && 0 < ref->second)
		{
			printf("%7lld-byte payload: frame send+receive time / plain send()+recv() time: %.2f\n",
					(long long)size, ours->second / ref->second);
		}
	}

	return 0;
}
