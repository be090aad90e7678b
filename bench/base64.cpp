// Base64 of 64 MiB: our heap encoder (and the same calls into a reused buffer) and our decoder beside
// coreutils base64 encoding and decoding the same bytes in the same run (a child process reading a file
// in the page cache and writing to /dev/null, its start included); the speed ratios are printed at the
// end of the run.

#include "base64.h"
#include "common.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

// The benchmarks share one fixture, built on first use, that holds 64 MiB of random bytes and
// their encoding both in memory and as files, so in-process calls and child processes work on the
// same content. The reused-buffer and decoding runs compare their last output with the fixture
// after the timed loop, while a child run is judged by its exit status. main hands the results to
// a ratio_reporter and looks them up by benchmark name, so a renamed function needs the same
// change in main's table.
extern char **environ;

namespace
{

// Must stay a multiple of 8 for the fill loop in fixture, and within int range, because the
// encoder and decoder take their lengths as int.
const size_t data_size = 64 * TVK_MEBIBYTE;

struct fixture
{
	std::string data, b64, dir, data_file, b64_file;

	fixture()
	{
		// A writable array, because mkdtemp replaces the XXXXXX in place.
		char tmpl[] = "/tmp/tvkbench.XXXXXX";

		if (NULL == mkdtemp(tmpl))
			abort();

		dir = tmpl;
		data_file = dir + "/data";
		b64_file = dir + "/data.b64";

		// The fixed seed gives the same bytes on each run, so results of separate runs can be
		// compared.
		std::mt19937_64 rng(64);

		data.resize(data_size);

		for (size_t i = 0; i < data.size(); i += 8)
		{
			uint64_t v = rng();

			memcpy(&data[i], &v, 8);
		}

		char *out = NULL;

		str_base64_encode_dyn(data.data(), &out, (int)data.size());
		// The assignment reads up to the terminating zero, so the encoder's text length is not
		// passed separately.
		b64 = out;
		tvk_free(out);

		write_file(data_file, data);
		write_file(b64_file, b64);
	}

	~fixture()
	{
		// The files go first, since rmdir removes only an empty directory.
		unlink(data_file.c_str());
		unlink(b64_file.c_str());
		rmdir(dir.c_str());
	}

	static void write_file(const std::string &path, const std::string &content)
	{
		FILE *f = fopen(path.c_str(), "w");

		if (NULL == f || content.size() != fwrite(content.data(), 1, content.size(), f))
			abort();

		fclose(f);
	}
};

const fixture &data()
{
	// Built at the first call; the benchmarks call data() before their timed loops, so filling and
	// writing the files is not measured.
	static fixture f;

	return f;
}

// "base64 <args> <file>" with its output to /dev/null; false when it did not end with status 0
bool coreutils(const std::vector<const char *> &args, const std::string &file)
{
	std::vector<char *> argv = {(char *)"base64"};
	posix_spawn_file_actions_t actions;
	pid_t pid;
	int status;

	for (const char *a : args)
		argv.push_back((char *)a);

	argv.push_back((char *)file.c_str());
	// posix_spawnp finds the end of the arguments by this null pointer.
	argv.push_back(NULL);

	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

	// A failure comes back as the returned error number, and pid is then not usable; the return
	// below therefore tests rc before waiting.
	int rc = posix_spawnp(&pid, "base64", &actions, NULL, argv.data(), environ);

	posix_spawn_file_actions_destroy(&actions);

	return 0 == rc && pid == waitpid(pid, &status, 0) && WIFEXITED(status) && 0 == WEXITSTATUS(status);
}

void BM_Base64EncodeDyn(benchmark::State &state)
{
	const fixture &f = data();

	for (auto _ : state)
	{
		char *out = NULL;

		str_base64_encode_dyn(f.data.data(), &out, (int)f.data.size());
		benchmark::DoNotOptimize(out);
		tvk_free(out);
	}

	state.SetBytesProcessed((int64_t)(state.iterations() * f.data.size()));
}
// Real time, because the coreutils runs do their work in a child, whose CPU time is not this
// process's own.
BENCHMARK(BM_Base64EncodeDyn)->Unit(benchmark::kMillisecond)->UseRealTime();

// the same encoding into a buffer kept between runs, in the calls str_base64_encode_dyn makes: the
// encoder without the page faults of a new 89 MB heap block
void BM_Base64EncodeReusedBuffer(benchmark::State &state)
{
	const fixture &f = data();
	// Every 3 bytes, the last group rounded up, become 4 characters, plus a zero: 67108864 bytes
	// need 22369622 * 4 + 1 = 89478489.
	std::vector<char> out((f.data.size() + 2) / 3 * 4 + 1);

	for (auto _ : state)
	{
		char *o = out.data();

		for (size_t done = 0; done < f.data.size(); done += TVK_BASE64_ENCODE_MAX_IN)
		{
			int n = (int)std::min(f.data.size() - done, (size_t)TVK_BASE64_ENCODE_MAX_IN);

			str_base64_encode(f.data.data() + done, o, n);
			// Moves past this chunk's text, so the next call overwrites the terminator. The pieces
			// join into one valid encoding only while every chunk but the last is a multiple of 3
			// bytes.
			o += (n + 2) / 3 * 4;
		}

		benchmark::DoNotOptimize(out.data());
	}

	if (f.b64 != out.data())
		state.SkipWithError("the encodings differ");

	state.SetBytesProcessed((int64_t)(state.iterations() * f.data.size()));
}
BENCHMARK(BM_Base64EncodeReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoreutilsBase64Encode(benchmark::State &state)
{
	const fixture &f = data();

	for (auto _ : state)
	{
		// -w0 turns off the line wrapping, so the output is one unbroken line like ours.
		if (!coreutils({"-w0"}, f.data_file))
			state.SkipWithError("base64 -w0 failed");
	}

	state.SetBytesProcessed((int64_t)(state.iterations() * f.data.size()));
}
BENCHMARK(BM_CoreutilsBase64Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64Decode(benchmark::State &state)
{
	const fixture &f = data();
	std::vector<char> out(f.data.size());
	int size = 0;

	for (auto _ : state)
	{
		str_base64_decode(f.b64.c_str(), out.data(), (int)out.size(), &size);
		benchmark::DoNotOptimize(out.data());
	}

	if ((size_t)size != f.data.size() || 0 != memcmp(out.data(), f.data.data(), f.data.size()))
		state.SkipWithError("the decoded bytes differ");

	state.SetBytesProcessed((int64_t)(state.iterations() * f.data.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoreutilsBase64Decode(benchmark::State &state)
{
	const fixture &f = data();

	for (auto _ : state)
	{
		if (!coreutils({"-d"}, f.b64_file))
			state.SkipWithError("base64 -d failed");
	}

	state.SetBytesProcessed((int64_t)(state.iterations() * f.data.size()));
}
BENCHMARK(BM_CoreutilsBase64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	ratio_reporter reporter;

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	const char *pairs[][3] = {{"encoding into a heap text", "BM_Base64EncodeDyn", "BM_CoreutilsBase64Encode"},
			{"encoding into a reused buffer", "BM_Base64EncodeReusedBuffer", "BM_CoreutilsBase64Encode"},
			{"decoding", "BM_Base64Decode", "BM_CoreutilsBase64Decode"}};

	for (const auto &p : pairs)
	{
		auto ours = reporter.best.find(p[1]), ref = reporter.best.find(p[2]);

		if (reporter.best.end() != ours && reporter.best.end() != ref && 0 < ours->second)
		{
			// The reporter holds times, so the reference goes on top to give a speed ratio: 50 ms
			// against our 25 ms prints 2.00.
			printf("%s speed / coreutils base64 speed on the same %zu bytes: %.2f (goal: at least 1.00)\n", p[0],
					data_size, ref->second / ours->second);
		}
	}

	return 0;
}
