/*
 * Compares the incremental MD5 functions with the RFC 1321 digests and with the md5sum program,
 * and checks the text form of a digest and the uniqueness of tokens. md5_hex runs the calls in the
 * order they need: init, the appends, finish, then conversion to text. It feeds the data whole or
 * in pieces, to show that the split does not change the digest. The file-based tests let md5sum
 * read generated bytes from a temporary file, while the large-stream test pipes them to it.
 */
#include "tvktest.h"
#include "md5.h"

#include <set>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace
{

// digest of data appended in pieces of the given sizes, cycling through them
std::string md5_hex(const std::string &data, const std::vector<int> &pieces = {})
{
	md5_state_t state;
	md5_byte_t digest[16];
	char text[33];
	size_t offset = 0, n = 0;

	tvk_md5_init(&state);

	if (pieces.empty())
		tvk_md5_append(&state, (const md5_byte_t *)data.data(), (int)data.size());

	while (!pieces.empty() && offset < data.size())
	{
		// Cycles through the sizes and caps the last piece at what is left: 65 bytes with {63, 1,
		// 64} go in as 63, 1 and 1. At least one size must be nonzero, or offset stands still and
		// the loop does not end.
		size_t len = std::min((size_t)pieces[n++ % pieces.size()], data.size() - offset);

		tvk_md5_append(&state, (const md5_byte_t *)data.data() + offset, (int)len);
		offset += len;
	}

	tvk_md5_finish(&state, digest);
	tvk_md5buf2str(digest, text);

	return text;
}

TEST(Md5, Rfc1321TestSuite)
{
	const struct
	{
		const char *data, *digest;
	} cases[] = {
			{"", "d41d8cd98f00b204e9800998ecf8427e"},
			{"a", "0cc175b9c0f1b6a831c399e269772661"},
			{"abc", "900150983cd24fb0d6963f7d28e17f72"},
			{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
			{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
			{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
			{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
					"57edf4a22be3c955ac49da2e2107b67a"},
	};

	for (const auto &c : cases)
	{
		EXPECT_EQ(c.digest, md5_hex(c.data)) << c.data;
		EXPECT_EQ(c.digest, md5_hex(c.data, {1})) << c.data << " byte by byte";
	}
}

TEST(Md5, AppendingNothingChangesNothing)
{
	md5_state_t state, before;
	md5_byte_t byte = 'a';

	tvk_md5_init(&state);
	tvk_md5_append(&state, &byte, 1);
	before = state;

	tvk_md5_append(&state, &byte, 0);
	tvk_md5_append(&state, &byte, -1);
	tvk_md5_append(&state, &byte, INT32_MIN);
	EXPECT_EQ(0, memcmp(&before, &state, sizeof(state)));
}

std::string run_md5sum(const std::string &path)
{
	std::string out = command_output("md5sum '" + path + "'");

	return out.substr(0, out.find(' '));
}

// bytes of every value, so a signedness or byte-order slip shows
std::string pattern(size_t size, unsigned seed)
{
	std::string data(size, '\0');

	for (size_t i = 0; i < size; i++)
	{
		// The low bits of such a generator repeat after short periods, so the byte is taken from
		// bit 16 up.
		seed = seed * 1103515245u + 12345u;
		data[i] = (char)(seed >> 16);
	}

	return data;
}

class Md5File : public TempDirTest
{
  protected:
	std::string write_file(const std::string &data)
	{
		return tmp.write(std::to_string(written++), data);
	}

	int written = 0;
};

TEST_F(Md5File, MatchesMd5sumAroundBlockBoundaries)
{
	// Padding adds at least one byte and an 8-byte length, so 55 + 9 = 64 still fits one block
	// while 56 needs a second; 119 and 120 are the same edge one block later.
	const size_t sizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000003};

	for (size_t size : sizes)
	{
		std::string data = pattern(size, (unsigned)size);
		std::string path = write_file(data);
		std::string expected = run_md5sum(path);

		ASSERT_EQ(32u, expected.size()) << size;
		EXPECT_EQ(expected, md5_hex(data)) << size;
		EXPECT_EQ(expected, md5_hex(data, {1})) << size << " byte by byte";
		EXPECT_EQ(expected, md5_hex(data, {63, 1, 64, 65, 7, 130})) << size << " uneven pieces";
	}
}

TEST(Md5, BitCountCarriesIntoTheHighWord)
{
	// 8 * 513 MiB passes 2^32 bits; md5sum reads the same stream from a pipe
	const std::string chunk = pattern(1 << 20, 7);
	md5_state_t state;
	md5_byte_t digest[16];
	char text[33];
	char tmpl[] = "/tmp/tvk_md5_XXXXXX";
	int fd = mkstemp(tmpl);

	ASSERT_NE(-1, fd);
	close(fd);

	std::string cmd = std::string("md5sum > ") + tmpl;
	FILE *pipe = popen(cmd.c_str(), "w");

	ASSERT_NE(nullptr, pipe);
	tvk_md5_init(&state);
	// 513 * 2^20 * 8 = 4303355904 bits, just over 2^32 = 4294967296. The 5 bytes after the loop
	// leave a partly filled block for the finish.
	for (int i = 0; i < 513; i++)
	{
		fwrite(chunk.data(), 1, chunk.size(), pipe);
		tvk_md5_append(&state, (const md5_byte_t *)chunk.data(), (int)chunk.size());
	}
	fwrite(chunk.data(), 1, 5, pipe);
	tvk_md5_append(&state, (const md5_byte_t *)chunk.data(), 5);
	// pclose waits for md5sum to exit; reading the file earlier could find it empty or incomplete.
	ASSERT_EQ(0, pclose(pipe));
	tvk_md5_finish(&state, digest);
	tvk_md5buf2str(digest, text);

	char expected[64] = "";
	FILE *f = fopen(tmpl, "r");

	ASSERT_NE(nullptr, f);
	ASSERT_NE(nullptr, fgets(expected, sizeof(expected), f));
	fclose(f);
	unlink(tmpl);

	EXPECT_EQ(std::string(expected, 32), text);
}

TEST(Md5, Buf2StrIsLowerCaseHighNibbleFirst)
{
	const md5_byte_t md5[16] = {
			0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x5a, 0xa5, 0x12, 0x34, 0x56, 0x78};
	// One byte more than the 32 digits and the terminator need, so that a write past them shows.
	char text[34];

	memset(text, '#', sizeof(text));
	tvk_md5buf2str(md5, text);
	EXPECT_STREQ("00010f107f80abcdefff5aa512345678", text);
	EXPECT_EQ('#', text[33]);
}

TEST(Token, ThirtyTwoLowerHexDigitsAndNeverRepeated)
{
	std::set<std::string> seen;

	for (int i = 0; i < 1000; i++)
	{
		char *token = tvk_create_token(12345);

		ASSERT_NE(nullptr, token);
		EXPECT_EQ(32u, strlen(token));
		EXPECT_EQ(32u, strspn(token, "0123456789abcdef")) << token;
		seen.insert(token);
		free(token);
	}

	// all made within a few clock ticks for the same seed
	EXPECT_EQ(1000u, seen.size());

	char *a = tvk_create_token(1), *b = tvk_create_token(2);

	EXPECT_STRNE(a, b);
	free(a);
	free(b);
}

} // namespace
