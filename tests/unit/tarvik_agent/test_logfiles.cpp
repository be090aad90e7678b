// Line ends in one-, two- and four-byte encodings: where a line ends, where
// the next begins, CR LF split by the end of a chunk, and zero characters.

#include "tvktest.h"

#include "logfiles.h"
#include "vfs.h"

#include <string>
#include <vector>

namespace
{

struct newline_case
{
	const char *encoding;
	std::string chunk;
	// per line: its length and the offset of the next line; the rest of the
	// chunk holds no line end
	std::vector<std::pair<size_t, size_t>> lines;
	std::string after; // the chunk after the scan (zero characters replaced)
};

std::string s(const char *p, size_t n)
{
	return std::string(p, n);
}

TEST(BufFindNewline, LinesOfEveryWidth)
{
	const std::vector<newline_case> cases = {
			{"", "a\nbc\rd\r\ne", {{1, 2}, {2, 5}, {1, 8}}, "a\nbc\rd\r\ne"},
			// a CR at the end of the chunk ends its line without a LF
			{"", "ab\r", {{2, 3}}, "ab\r"},
			{"", s("a\0b\n", 4), {{3, 4}}, "a?b\n"},
			{"", "no end", {}, "no end"},
			{"UTF-16LE", s("a\0\r\0\n\0b\0\n\0", 10), {{2, 6}, {2, 10}}, s("a\0\r\0\n\0b\0\n\0", 10)},
			{"UTF-16BE", s("\0a\0\r\0\n\0\0\0\n", 10), {{2, 6}, {2, 10}}, s("\0a\0\r\0\n\0?\0\n", 10)},
			{"UTF-16LE", s("\0\0x\0\n\0", 6), {{4, 6}}, s("?\0x\0\n\0", 6)},
			// an odd trailing byte is not a character
			{"UTF-16LE", s("x\0\n", 3), {}, s("x\0\n", 3)},
			{"UTF-32LE", s("a\0\0\0\r\0\0\0\n\0\0\0\0\0\0\0\n\0\0\0", 20), {{4, 12}, {4, 20}},
					s("a\0\0\0\r\0\0\0\n\0\0\0?\0\0\0\n\0\0\0", 20)},
			{"UTF-32BE", s("\0\0\0\0\0\0\0\n", 8), {{4, 8}}, s("\0\0\0?\0\0\0\n", 8)},
	};

	for (const auto &c : cases)
	{
		const char *cr, *lf;
		size_t szbyte;
		std::string buf = c.chunk;
		char *p = buf.data(), *p_next = nullptr, *end = buf.data() + buf.size();
		std::vector<std::pair<size_t, size_t>> got;

		find_cr_lf_szbyte(c.encoding, &cr, &lf, &szbyte);

		for (char *nl; p < end && nullptr != (nl = buf_find_newline(p, &p_next, end, cr, lf, szbyte)); p = p_next)
			got.emplace_back((size_t)(nl - p), (size_t)(p_next - buf.data()));

		EXPECT_EQ(c.lines, got) << c.encoding << " " << testing::PrintToString(c.chunk);
		EXPECT_EQ(c.after, buf) << c.encoding << " " << testing::PrintToString(c.chunk);
	}
}

} // namespace
