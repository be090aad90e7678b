// File items: size, time stamps, existence by type, contents, matching lines,
// MD5 digest and POSIX checksum, with the encoding-aware line reading.
#include "common.h"
#include "log.h"
#include "md5.h"
#include "sysinfo.h"
#include "tvkregexp.h"
#include "tvkutf8.h"
#include "vfs.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// most bytes a line read takes, and most bytes vfs.file.contents accepts
#define FILE_LINE_MAX MAX_BUFFER_LEN
#define FILE_CONTENTS_MAX MAX_BUFFER_LEN

// block size of the digest and checksum items
#define FILE_BLOCK_SIZE (16 * TVK_KIBIBYTE)

// an encoding parameter counts up to this many bytes, its NUL included
#define FILE_ENCODING_LEN 32

void find_cr_lf_szbyte(const char *encoding, const char **cr, const char **lf, size_t *szbyte)
{
	static const char *const utf16le[] = {
			"UNICODE", "UNICODELITTLE", "UTF-16", "UTF-16LE", "UTF16", "UTF16LE", "UCS-2", "UCS-2LE", NULL};
	static const char *const utf16be[] = {"UNICODEBIG", "UNICODEFFFE", "UTF-16BE", "UTF16BE", "UCS-2BE", NULL};
	static const char *const utf32le[] = {"UTF-32", "UTF-32LE", "UTF32", "UTF32LE", NULL};
	static const char *const utf32be[] = {"UTF-32BE", "UTF32BE", NULL};
	static const struct
	{
		const char *const *names;
		const char *cr, *lf;
		size_t szbyte;
	} rows[] = {{utf16le, "\r\0", "\n\0", 2}, {utf16be, "\0\r", "\0\n", 2}, {utf32le, "\r\0\0\0", "\n\0\0\0", 4},
			{utf32be, "\0\0\0\r", "\0\0\0\n", 4}};

	*cr = "\r";
	*lf = "\n";
	*szbyte = 1;

	if ('\0' == *encoding)
		return;

	for (const auto &row : rows)
	{
		for (const char *const *name = row.names; NULL != *name; name++)
		{
			if (0 == strcasecmp(encoding, *name))
			{
				*cr = row.cr;
				*lf = row.lf;
				*szbyte = row.szbyte;
				return;
			}
		}
	}
}

// 1 when the szbyte bytes at p equal the pattern
static inline int char_is(const char *p, const char *pattern, size_t szbyte)
{
	return *p == *pattern && (1 == szbyte || 0 == memcmp(p + 1, pattern + 1, szbyte - 1));
}

// The length of the first line of the n bytes at buf, its line end included;
// without a line end, the whole characters of buf.
static size_t line_length(const char *buf, size_t n, const char *cr, const char *lf, size_t szbyte)
{
	size_t p = 0;

	// one-byte text is most of what is read: find the first CR or LF byte
	if (1 == szbyte)
	{
		while (p < n && '\n' != buf[p] && '\r' != buf[p])
			p++;

		if (p == n)
			return n;

		if ('\n' == buf[p])
			return p + 1;

		return p + 1 < n && '\n' == buf[p + 1] ? p + 2 : p + 1;
	}

	for (; p + szbyte <= n; p += szbyte)
	{
		if (char_is(buf + p, lf, szbyte))
			return p + szbyte;

		if (char_is(buf + p, cr, szbyte))
		{
			if (p + 2 * szbyte <= n && char_is(buf + p + szbyte, lf, szbyte))
				return p + 2 * szbyte;

			return p + szbyte;
		}
	}

	return p;
}

int tvk_read(int fd, char *buf, size_t count, const char *encoding)
{
	const char *cr, *lf;
	size_t szbyte, len;
	off_t offset;
	ssize_t nbytes;

	if ((off_t)-1 == (offset = lseek(fd, 0, SEEK_CUR)))
		return -1;

	if (0 >= (nbytes = read(fd, buf, count)))
		return (int)nbytes;

	find_cr_lf_szbyte(encoding, &cr, &lf, &szbyte);
	len = line_length(buf, (size_t)nbytes, cr, lf, szbyte);

	if ((off_t)-1 == lseek(fd, offset + (off_t)len, SEEK_SET))
		return -1;

	return (int)len;
}

int tvk_get_file_time(const char *path, tvk_file_time_t *time)
{
	struct stat buf;

	if (0 != stat(path, &buf))
		return FAIL;

	time->modification_time = (tvk_int64_t)buf.st_mtime;
	time->access_time = (tvk_int64_t)buf.st_atime;
	time->change_time = (tvk_int64_t)buf.st_ctime;

	return SUCCEED;
}

int tvk_is_regular_file(const char *path)
{
	struct stat st;

	if (0 == stat(path, &st) && 0 != S_ISREG(st.st_mode))
		return SUCCEED;

	return FAIL;
}

char *tvk_fgets(char *buffer, int size, FILE *fp)
{
	char *s;

	do
	{
		errno = 0;
		s = fgets(buffer, size, fp);
	} while (NULL == s && EINTR == errno);

	return s;
}

// The CRC-32 table of polynomial 0x04C11DB7, most significant bit first.
struct crc_table_t
{
	uint32_t v[256];
};

static constexpr crc_table_t crc_table_make(void)
{
	crc_table_t t = {};

	for (uint32_t i = 0; i < 256; i++)
	{
		uint32_t c = i << 24;

		for (int bit = 0; bit < 8; bit++)
			c = 0 != (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;

		t.v[i] = c;
	}

	return t;
}

static constexpr crc_table_t crctab = crc_table_make();

uint32_t tvk_cksum_update(uint32_t crc, const unsigned char *buf, size_t len)
{
	for (size_t i = 0; i < len; i++)
		crc = (crc << 8) ^ crctab.v[((crc >> 24) ^ buf[i]) & 0xFF];

	return crc;
}

uint32_t tvk_cksum_final(uint32_t crc, tvk_uint64_t length)
{
	for (; 0 != length; length >>= 8)
		crc = (crc << 8) ^ crctab.v[((crc >> 24) ^ (length & 0xFF)) & 0xFF];

	return ~crc;
}

// Files named by a server may be FIFOs or terminals: a read must never wait
// for a writer, since no alarm may interrupt it (the process's one alarm can
// belong to the connection being served).
static int file_open(const char *filename, AGENT_RESULT *result)
{
	int fd;

	if (-1 == (fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC)))
		tvk_set_msg_result(result, "Cannot open file: %s", tvk_strerror(errno));

	return fd;
}

// SUCCEED while the item is within Timeout of its start
static int file_in_time(double start, AGENT_RESULT *result)
{
	if ((double)CONFIG_TIMEOUT < tvk_time() - start)
	{
		tvk_set_msg_result(result, "Timeout while processing item.");
		return FAIL;
	}

	return SUCCEED;
}

static ssize_t file_read(int fd, void *buf, size_t count)
{
	ssize_t n;

	while (-1 == (n = read(fd, buf, count)) && EINTR == errno)
		;

	return n;
}

int VFS_FILE_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *filename;
	struct stat buf;

	if (1 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (tvk_param_empty(filename = get_rparam(request, 0)))
		return tvk_fail_invalid_param(result, 1);

	if (0 != stat(filename, &buf))
		return tvk_fail_msg(result, "Cannot obtain file information: %s", tvk_strerror(errno));

	SET_UI64_RESULT(result, buf.st_size);

	return SYSINFO_SUCCEED;
}

int VFS_FILE_TIME(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *filename, *type;
	tvk_file_time_t file_time;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (tvk_param_empty(filename = get_rparam(request, 0)))
		return tvk_fail_invalid_param(result, 1);

	if (SUCCEED != tvk_get_file_time(filename, &file_time))
		return tvk_fail_msg(result, "Cannot obtain file information: %s", tvk_strerror(errno));

	type = get_rparam(request, 1);

	if (tvk_param_empty(type) || 0 == strcmp(type, "modify"))
		SET_UI64_RESULT(result, file_time.modification_time);
	else if (0 == strcmp(type, "access"))
		SET_UI64_RESULT(result, file_time.access_time);
	else if (0 == strcmp(type, "change"))
		SET_UI64_RESULT(result, file_time.change_time);
	else
		return tvk_fail_invalid_param(result, 2);

	return SYSINFO_SUCCEED;
}

int VFS_FILE_EXISTS(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *filename;
	int types = 0, types_incl, types_excl;
	struct stat st;

	if (3 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (tvk_param_empty(filename = get_rparam(request, 0)))
		return tvk_fail_invalid_param(result, 1);

	if (-1 == (types_incl = tvk_etypes_to_mask(get_rparam(request, 1), result)) ||
			-1 == (types_excl = tvk_etypes_to_mask(get_rparam(request, 2), result)))
	{
		return SYSINFO_FAIL;
	}

	if (0 == types_incl)
		types_incl = 0 == types_excl ? TVK_FT_FILE : TVK_FT_ALLMASK;

	if (0 != ((types_incl | types_excl) & TVK_FT_SYM))
	{
		if (0 == lstat(filename, &st))
		{
			if (0 != S_ISLNK(st.st_mode))
				types |= TVK_FT_SYM;
		}
		else if (ENOENT != errno)
			return tvk_fail_msg(result, "Cannot obtain file information: %s", tvk_strerror(errno));
	}

	if (0 == stat(filename, &st))
		types |= tvk_stat_type_bit(&st);
	else if (ENOENT != errno)
		return tvk_fail_msg(result, "Cannot obtain file information: %s", tvk_strerror(errno));

	if (0 != (types & types_excl))
		SET_UI64_RESULT(result, 0);
	else if (0 != (types & types_incl))
		SET_UI64_RESULT(result, 1);
	else
		SET_UI64_RESULT(result, 0);

	return SYSINFO_SUCCEED;
}

namespace
{

// Lines of a file split exactly as consecutive tvk_read calls of
// FILE_LINE_MAX bytes would split them, read through one buffer instead of a
// seek and a read per line.
struct line_reader_t
{
	int fd;
	char *buf;
	size_t start, end; // the unread bytes
	int eof;
	char encoding[FILE_ENCODING_LEN];
	const char *cr, *lf;
	size_t szbyte;
	char *line; // the current line as a terminated UTF-8 text
	size_t line_alloc;
};

#define LINE_READER_BUF (4 * FILE_LINE_MAX)

// Reads until a whole line window is buffered or the file ends.  A read that
// would wait (a FIFO without data) ends the filling with what is buffered,
// or fails when nothing is.
int line_reader_fill(line_reader_t *r)
{
	if (0 != r->eof || r->end - r->start >= FILE_LINE_MAX)
		return SUCCEED;

	if (0 != r->start)
	{
		memmove(r->buf, r->buf + r->start, r->end - r->start);
		r->end -= r->start;
		r->start = 0;
	}

	while (0 == r->eof && FILE_LINE_MAX > r->end)
	{
		ssize_t n = file_read(r->fd, r->buf + r->end, LINE_READER_BUF - r->end);

		if (0 == n)
			r->eof = 1;
		else if (-1 == n)
			return 0 != r->end && EAGAIN == errno ? SUCCEED : FAIL;
		else
			r->end += (size_t)n;
	}

	return SUCCEED;
}

void line_reader_init(line_reader_t *r, int fd, const char *encoding)
{
	memset(r, 0, sizeof(*r));
	r->fd = fd;
	r->buf = (char *)tvk_malloc(NULL, LINE_READER_BUF);
	tvk_strlcpy(r->encoding, encoding, sizeof(r->encoding));
}

// Sets the line ends once the first bytes are known: a file without an
// encoding that begins with a UTF-16 byte-order mark is UTF-16 throughout.
int line_reader_start(line_reader_t *r, AGENT_RESULT *result)
{
	if (SUCCEED != line_reader_fill(r))
	{
		tvk_set_msg_result(result, "Cannot read from file.");
		return FAIL;
	}

	if ('\0' == *r->encoding && 2 <= r->end)
	{
		const unsigned char *u = (const unsigned char *)r->buf;

		if (0xFF == u[0] && 0xFE == u[1])
			tvk_strlcpy(r->encoding, "UTF-16LE", sizeof(r->encoding));
		else if (0xFE == u[0] && 0xFF == u[1])
			tvk_strlcpy(r->encoding, "UTF-16BE", sizeof(r->encoding));
	}

	find_cr_lf_szbyte(r->encoding, &r->cr, &r->lf, &r->szbyte);

	return SUCCEED;
}

void line_reader_destroy(line_reader_t *r)
{
	tvk_free(r->buf);
	tvk_free(r->line);
}

// The next raw line: its length (0 at the end of the file) with *line
// pointing into the buffer, or -1 on a read error.
ssize_t line_reader_next(line_reader_t *r, const char **line)
{
	size_t window, len;

	if (SUCCEED != line_reader_fill(r))
		return -1;

	window = TVK_MIN(r->end - r->start, (size_t)FILE_LINE_MAX);

	if (0 == (len = line_length(r->buf + r->start, window, r->cr, r->lf, r->szbyte)))
		return 0;

	*line = r->buf + r->start;
	r->start += len;

	return (ssize_t)len;
}

// The line converted to UTF-8 into the reader's line buffer.
const char *line_reader_convert(line_reader_t *r, const char *raw, size_t len)
{
	const char *text = raw;
	char *converted = NULL;

	// raw bytes need no converter unless a UTF-8 byte-order mark starts them
	if ('\0' != *r->encoding || (3 <= len && 0 == memcmp(raw, "\xEF\xBB\xBF", 3)))
	{
		converted = convert_to_utf8((char *)raw, len, r->encoding);
		text = converted;
		len = strlen(converted);
	}

	if (r->line_alloc < len + 1)
	{
		r->line_alloc = len + 1;
		r->line = (char *)tvk_realloc(r->line, r->line_alloc);
	}

	memcpy(r->line, text, len);
	r->line[len] = '\0';
	tvk_free(converted);

	return r->line;
}

} // namespace

// the encoding parameter as far as it counts
static void file_encoding(const AGENT_REQUEST *request, int num, char *encoding)
{
	tvk_strlcpy(encoding, TVK_NULL2EMPTY_STR(get_rparam(request, num)), FILE_ENCODING_LEN);
}

int VFS_FILE_CONTENTS(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *filename, *raw;
	char encoding[FILE_ENCODING_LEN], *contents = NULL;
	size_t contents_alloc = 0, contents_offset = 0, total = 0;
	double start;
	int fd, ret = SYSINFO_FAIL;
	struct stat st;
	line_reader_t reader;
	ssize_t len;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (tvk_param_empty(filename = get_rparam(request, 0)))
		return tvk_fail_invalid_param(result, 1);

	file_encoding(request, 1, encoding);
	start = tvk_time();

	if (-1 == (fd = file_open(filename, result)))
		return SYSINFO_FAIL;

	line_reader_init(&reader, fd, encoding);

	if (SUCCEED != file_in_time(start, result))
		goto out;

	if (0 != fstat(fd, &st))
	{
		tvk_set_msg_result(result, "Cannot obtain file information: %s", tvk_strerror(errno));
		goto out;
	}

	if (FILE_CONTENTS_MAX < st.st_size)
	{
		tvk_set_msg_result(result, "File is too large for this check.");
		goto out;
	}

	if (SUCCEED != file_in_time(start, result))
		goto out;

	if (SUCCEED != line_reader_start(&reader, result))
		goto out;

	while (0 < (len = line_reader_next(&reader, &raw)))
	{
		if (SUCCEED != file_in_time(start, result))
			goto out;

		// the file may have grown since its size was read
		if (FILE_CONTENTS_MAX < (total += (size_t)len))
		{
			tvk_set_msg_result(result, "File is too large for this check.");
			goto out;
		}

		tvk_strcpy_alloc(
				&contents, &contents_alloc, &contents_offset, line_reader_convert(&reader, raw, (size_t)len));
	}

	if (-1 == len)
	{
		tvk_set_msg_result(result, "Cannot read from file.");
		goto out;
	}

	if (NULL == contents)
		contents = tvk_strdup(NULL, "");

	tvk_rtrim(contents, "\r\n");
	tvk_replace_invalid_utf8(contents);
	SET_TEXT_RESULT(result, contents);
	contents = NULL;
	ret = SYSINFO_SUCCEED;
out:
	tvk_free(contents);
	line_reader_destroy(&reader);
	close(fd);

	return ret;
}

// The line-range parameters of vfs.file.regexp and vfs.file.regmatch.
static int file_line_range(const AGENT_REQUEST *request, AGENT_RESULT *result, const char *order_msg,
		tvk_uint64_t *start_line, tvk_uint64_t *end_line)
{
	const char *param;

	*start_line = 0;
	*end_line = 0xFFFFFFFF;

	if (!tvk_param_empty(param = get_rparam(request, 3)) &&
			SUCCEED != is_uint_n_range(param, ~(size_t)0, start_line, sizeof(*start_line), 0, 0xFFFFFFFF))
	{
		tvk_fail_invalid_param(result, 4);
		return FAIL;
	}

	if (!tvk_param_empty(param = get_rparam(request, 4)) &&
			SUCCEED != is_uint_n_range(param, ~(size_t)0, end_line, sizeof(*end_line), 0, 0xFFFFFFFF))
	{
		tvk_fail_invalid_param(result, 5);
		return FAIL;
	}

	if (*start_line > *end_line)
	{
		tvk_set_msg_result(result, "%s", order_msg);
		return FAIL;
	}

	return SUCCEED;
}

// Reads the lines from start_line to end_line until one matches: 1 with the
// template's output in *output (when output is not null), 0 without a
// match, FAIL with a message.
static int file_find_line(const char *filename, const char *regexp, const char *encoding, tvk_uint64_t start_line,
		tvk_uint64_t end_line, const char *output_template, char **output, AGENT_RESULT *result)
{
	const char *raw;
	double start = tvk_time();
	int fd, ret = FAIL;
	line_reader_t reader;
	tvk_uint64_t current = 0;
	ssize_t len;

	if (-1 == (fd = file_open(filename, result)))
		return FAIL;

	line_reader_init(&reader, fd, encoding);

	if (SUCCEED != file_in_time(start, result))
		goto out;

	if (SUCCEED != line_reader_start(&reader, result))
		goto out;

	while (0 < (len = line_reader_next(&reader, &raw)))
	{
		if (SUCCEED != file_in_time(start, result))
			goto out;

		if (++current < start_line)
			continue;

		char *line = (char *)line_reader_convert(&reader, raw, (size_t)len);

		tvk_rtrim(line, "\r\n");

		if (NULL != output)
		{
			// a pattern that does not compile matches no line
			if (SUCCEED != tvk_regexp_sub(line, regexp, output_template, output))
				break;

			if (NULL != *output)
			{
				ret = 1;
				goto out;
			}
		}
		else if (NULL != tvk_regexp_match(line, regexp, NULL))
		{
			ret = 1;
			goto out;
		}

		if (current >= end_line)
			break;
	}

	if (-1 == len)
	{
		tvk_set_msg_result(result, "Cannot read from file.");
		goto out;
	}

	ret = 0;
out:
	line_reader_destroy(&reader);
	close(fd);

	return ret;
}

int VFS_FILE_REGEXP(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *filename, *regexp;
	char encoding[FILE_ENCODING_LEN], *output = NULL;
	tvk_uint64_t start_line, end_line;

	if (6 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (tvk_param_empty(filename = get_rparam(request, 0)))
		return tvk_fail_invalid_param(result, 1);

	if (tvk_param_empty(regexp = get_rparam(request, 1)))
		return tvk_fail_invalid_param(result, 2);

	file_encoding(request, 2, encoding);

	if (SUCCEED !=
			file_line_range(
					request, result, "Start line parameter must not exceed end line.", &start_line, &end_line))
	{
		return SYSINFO_FAIL;
	}

	if (FAIL ==
			file_find_line(
					filename, regexp, encoding, start_line, end_line, get_rparam(request, 5), &output, result))
	{
		return SYSINFO_FAIL;
	}

	if (NULL == output)
		output = tvk_strdup(NULL, "");

	tvk_replace_invalid_utf8(output);
	SET_STR_RESULT(result, output);

	return SYSINFO_SUCCEED;
}

int VFS_FILE_REGMATCH(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *filename, *regexp;
	char encoding[FILE_ENCODING_LEN];
	tvk_uint64_t start_line, end_line;
	int found;

	if (5 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (tvk_param_empty(filename = get_rparam(request, 0)))
		return tvk_fail_invalid_param(result, 1);

	if (tvk_param_empty(regexp = get_rparam(request, 1)))
		return tvk_fail_invalid_param(result, 2);

	file_encoding(request, 2, encoding);

	if (SUCCEED !=
			file_line_range(request, result, "Start line must not exceed end line.", &start_line, &end_line))
	{
		return SYSINFO_FAIL;
	}

	if (FAIL == (found = file_find_line(filename, regexp, encoding, start_line, end_line, NULL, NULL, result)))
		return SYSINFO_FAIL;

	SET_UI64_RESULT(result, found);

	return SYSINFO_SUCCEED;
}

// Feeds every block of the file to consume.  SUCCEED, or FAIL with a message.
template <typename F> static int file_blocks(const AGENT_REQUEST *request, AGENT_RESULT *result, F consume)
{
	const char *filename;
	unsigned char buf[FILE_BLOCK_SIZE];
	double start;
	int fd, ret = FAIL;
	ssize_t n;

	if (1 < request->nparam)
	{
		tvk_fail_too_many_params(result);
		return FAIL;
	}

	if (tvk_param_empty(filename = get_rparam(request, 0)))
	{
		tvk_fail_invalid_param(result, 1);
		return FAIL;
	}

	start = tvk_time();

	if (-1 == (fd = file_open(filename, result)))
		return FAIL;

	if (SUCCEED != file_in_time(start, result))
		goto out;

	while (0 < (n = file_read(fd, buf, sizeof(buf))))
	{
		if (SUCCEED != file_in_time(start, result))
			goto out;

		consume(buf, (size_t)n);
	}

	if (-1 == n)
	{
		tvk_set_msg_result(result, "Cannot read from file.");
		goto out;
	}

	ret = SUCCEED;
out:
	close(fd);

	return ret;
}

int VFS_FILE_MD5SUM(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	md5_state_t state;
	md5_byte_t digest[MD5_DIGEST_SIZE];
	char text[MD5_DIGEST_SIZE * 2 + 1];

	tvk_md5_init(&state);

	if (SUCCEED != file_blocks(request, result, [&state](const unsigned char *buf, size_t len) {
			tvk_md5_append(&state, buf, (int)len);
		}))
	{
		return SYSINFO_FAIL;
	}

	tvk_md5_finish(&state, digest);
	tvk_md5buf2str(digest, text);
	tvk_set_str_result(result, text);

	return SYSINFO_SUCCEED;
}

int VFS_FILE_CKSUM(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	uint32_t crc = 0;
	tvk_uint64_t length = 0;

	if (SUCCEED != file_blocks(request, result, [&crc, &length](const unsigned char *buf, size_t len) {
			crc = tvk_cksum_update(crc, buf, len);
			length += len;
		}))
	{
		return SYSINFO_FAIL;
	}

	SET_UI64_RESULT(result, tvk_cksum_final(crc, length));

	return SYSINFO_SUCCEED;
}
