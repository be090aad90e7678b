// The sender's input: lines of any length, their tokens, the sender data
// message and the server's answer.

#include "tarvik_sender.h"

#include "log.h"

#include <unistd.h>

// Turns a stream of bytes into values to send and judges the reply. sender_read_line assembles one
// line from chunks, sender_parse_line splits it with get_string into host, key, optional time and
// value, sender_json_add_value appends the result to a message, and sender_check_answer reads the
// server's verdict. A parsed value may point into the reader's line buffer, so it has to be used
// before the next line is read.
static int is_blank(char c)
{
	return ' ' == c || '\t' == c;
}

// The token reader behind get_string.  *unclosed tells the two null results
// apart: 1 when a quoted token has no closing quote, 0 when its closing quote
// is followed by something other than a blank.
static const char *get_string_ext(const char *p, char *buf, size_t bufsize, int *unclosed)
{
	// One byte is held back for the terminator. Text beyond that is dropped, yet the scan goes on
	// to the token's end, so an overlong token is cut without upsetting the next one.
	size_t len = 0, max = 0 < bufsize ? bufsize - 1 : 0;

	*unclosed = 0;

	while (is_blank(*p))
		p++;

	if ('"' != *p)
	{
		for (; '\0' != *p && !is_blank(*p); p++)
		{
			if (len < max)
				buf[len++] = *p;
		}
	}
	else
	{
		for (p++;; p++)
		{
			char c = *p;

			if ('\0' == c)
			{
				*unclosed = 1;
				goto fail;
			}

			if ('"' == c)
				break;

			if ('\\' == c && ('"' == p[1] || '\\' == p[1]))
				c = *++p;
			else if ('\\' == c && 'n' == p[1])
			{
				c = '\n';
				p++;
			}

			if (len < max)
				buf[len++] = c;
		}

		// past the closing quote, which must end the token
		if ('\0' != *++p && !is_blank(*p))
			goto fail;
	}

	if (0 < bufsize)
		buf[len] = '\0';

	while (is_blank(*p))
		p++;

	// Points at the next token, or at the terminator when nothing but blanks was left.
	return p;
fail:
	if (0 < bufsize)
		buf[len] = '\0';

	return NULL;
}

const char *get_string(const char *p, char *buf, size_t bufsize)
{
	int unclosed;

	return get_string_ext(p, buf, bufsize, &unclosed);
}

// *****************************************************************************
// input lines                                                                *
// *****************************************************************************

void sender_reader_init(tvk_sender_reader_t *reader, int fd)
{
	reader->fd = fd;
	reader->buf = (char *)tvk_malloc(NULL, TVK_SENDER_READ_CHUNK);
	reader->start = 0;
	reader->end = 0;
	reader->eof = 0;
	reader->line_alloc = TVK_SENDER_READ_CHUNK;
	reader->line = (char *)tvk_malloc(NULL, reader->line_alloc);
	reader->line_len = 0;
	reader->line[0] = '\0';
}

void sender_reader_free(tvk_sender_reader_t *reader)
{
	tvk_free(reader->buf);
	tvk_free(reader->line);
	reader->line_alloc = 0;
	reader->line_len = 0;
}

static void reader_append(tvk_sender_reader_t *reader, const char *data, size_t len)
{
	// Grows to one and a half times the need, so a long line does not reallocate for every chunk:
	// a need of 301 bytes allocates 451.
	if (reader->line_len + len + 1 > reader->line_alloc)
	{
		reader->line_alloc = (reader->line_len + len + 1) * 3 / 2;
		reader->line = (char *)tvk_realloc(reader->line, reader->line_alloc);
	}

	memcpy(reader->line + reader->line_len, data, len);
	reader->line_len += len;
	reader->line[reader->line_len] = '\0';
}

// Returns 1 with a line, 0 at the end of input and -1 when read() fails. Text without a line feed
// is collected across reads: from the chunks "ab" and "c\nde" the first call gives "abc" and
// leaves "de" for the next. After -1 the part collected so far stays, and another call continues
// it.
int sender_read_line(tvk_sender_reader_t *reader)
{
	for (;;)
	{
		if (reader->start < reader->end)
		{
			const char *data = reader->buf + reader->start;
			size_t avail = reader->end - reader->start;
			const char *lf = (const char *)memchr(data, '\n', avail);
			size_t take = NULL != lf ? (size_t)(lf - data) + 1 : avail;

			reader_append(reader, data, take);
			reader->start += take;

			if (NULL != lf)
				break;

			continue;
		}

		if (0 != reader->eof)
		{
			// An empty line never gets here as length 0, because its line feed was appended too.
			// Zero therefore means the input is used up, while a last line without a line feed is
			// still delivered.
			if (0 == reader->line_len)
				return 0;

			break;
		}

		ssize_t n = read(reader->fd, reader->buf, TVK_SENDER_READ_CHUNK);

		if (-1 == n)
			return -1;

		reader->start = 0;
		reader->end = (size_t)n;

		if (0 == n)
			reader->eof = 1;
	}

	// the caller sees the line without its end; the next line starts afresh
	while (0 < reader->line_len &&
			('\n' == reader->line[reader->line_len - 1] || '\r' == reader->line[reader->line_len - 1]))
	{
		reader->line[--reader->line_len] = '\0';
	}

	// Only the length is reset; the text stays readable until the next append overwrites it from
	// the start.
	reader->line_len = 0;

	return 1;
}

int sender_reader_pending(const tvk_sender_reader_t *reader)
{
	// Buffered bytes may be just part of a line, in which case sender_read_line still goes on to
	// read(). At the end of input this stays true, and the next call returns the remaining text or
	// 0.
	return reader->start < reader->end || 0 != reader->eof;
}

// *****************************************************************************
// one input line                                                             *
// *****************************************************************************

void sender_value_init(tvk_sender_value_t *value)
{
	value->host[0] = '\0';
	value->key = NULL;
	value->key_alloc = 0;
	value->value_buf = NULL;
	value->value_alloc = 0;
	value->value = NULL;
	value->clock = 0;
	value->ns = 0;
}

void sender_value_free(tvk_sender_value_t *value)
{
	tvk_free(value->key);
	tvk_free(value->value_buf);
	value->key_alloc = 0;
	value->value_alloc = 0;
	value->value = NULL;
}

static void value_buffer_fit(char **buf, size_t *alloc, size_t size)
{
	if (*alloc < size)
	{
		*alloc = size;
		*buf = (char *)tvk_realloc(*buf, *alloc);
	}
}

// Returns from the enclosing function and relies on its error, error_len and error_level. The
// do-while makes it a single statement, so it can follow an if without braces.
#define LINE_ERROR(level, ...) \
	do \
	{ \
		*error_level = level; \
		tvk_snprintf(error, error_len, __VA_ARGS__); \
		return FAIL; \
	} while (0)

// Expects host, key, timestamp, nanoseconds and value in that order, the two time fields only if
// asked for; with_ns has no effect without with_timestamps. A missing field is critical and a
// malformed number is a warning, but both return FAIL and may leave v partly filled.
int sender_parse_line(char *line, size_t line_alloc, int line_num, const char *default_host, int with_timestamps,
		int with_ns, tvk_sender_value_t *v, char *error, size_t error_len, int *error_level)
{
	char timestamp[TVK_SENDER_TIMESTAMP_LEN];
	const char *p = line;
	int unclosed;

	// Unescaping never makes text longer, so buffers as large as the line hold any key or value
	// uncut.
	value_buffer_fit(&v->key, &v->key_alloc, line_alloc);
	value_buffer_fit(&v->value_buf, &v->value_alloc, line_alloc);

	if (NULL == (p = get_string(p, v->host, sizeof(v->host))) || '\0' == *v->host)
		LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] 'Hostname' required", line_num);

	if (0 == strcmp(v->host, "-"))
	{
		if (NULL == default_host)
		{
			LINE_ERROR(LOGLEVEL_CRITICAL,
					"[line %d] '-' encountered as 'Hostname', but no default hostname"
					" was specified",
					line_num);
		}

		tvk_strlcpy(v->host, default_host, sizeof(v->host));
	}

	if (NULL == (p = get_string(p, v->key, v->key_alloc)) || '\0' == *v->key)
		LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] 'Key' required", line_num);

	if (0 != with_timestamps)
	{
		if (NULL == (p = get_string(p, timestamp, sizeof(timestamp))) || '\0' == *timestamp)
			LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] 'Timestamp' required", line_num);

		if (FAIL == is_uint31(timestamp, &v->clock))
			LINE_ERROR(LOGLEVEL_WARNING, "[line %d] invalid 'Timestamp' value detected", line_num);

		if (0 != with_ns)
		{
			unsigned int ns;

			if (NULL == (p = get_string(p, timestamp, sizeof(timestamp))) || '\0' == *timestamp)
				LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] 'Nanoseconds' required", line_num);

			if (FAIL == is_uint_range(timestamp, &ns, 0, 999999999))
				LINE_ERROR(LOGLEVEL_WARNING, "[line %d] invalid 'Nanoseconds' value detected", line_num);

			v->ns = (int)ns;
		}
	}

	// Trailing blanks were already skipped, so a line that stops after the key is caught here. A
	// quoted empty value passes.
	if ('\0' == *p)
		LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] 'Key value' required", line_num);

	// A quoted value must be the last thing on the line. An unquoted one runs to the line's end
	// with its blanks, so "h k 1 2" gives "1 2"; it is not copied, and v->value then points into
	// line.
	if ('"' == *p)
	{
		if (NULL == (p = get_string_ext(p, v->value_buf, v->value_alloc, &unclosed)))
		{
			if (0 != unclosed)
				LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] 'Key value' required", line_num);

			LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] too many parameters", line_num);
		}

		if ('\0' != *p)
			LINE_ERROR(LOGLEVEL_CRITICAL, "[line %d] too many parameters", line_num);

		v->value = v->value_buf;
	}
	else
		v->value = line + (p - line);

	return SUCCEED;
}

#undef LINE_ERROR

// *****************************************************************************
// the sender data message and its answer                                     *
// *****************************************************************************

static void repair_utf8(char *text)
{
	// Repairs in place, so the caller's buffers change, including the input line when an unquoted
	// value points into it.
	if (SUCCEED != tvk_is_utf8(text))
		tvk_replace_invalid_utf8(text);
}

void sender_json_add_value(
		struct tvk_json *j, char *host, char *key, char *value, int with_clock, int clock, int with_ns, int ns)
{
	// every text sent to a server is valid UTF-8
	repair_utf8(host);
	repair_utf8(key);
	repair_utf8(value);

	tvk_json_addobject(j, NULL);
	tvk_json_addstring(j, "host", host, TVK_JSON_TYPE_STRING);
	tvk_json_addstring(j, "key", key, TVK_JSON_TYPE_STRING);
	tvk_json_addstring(j, "value", value, TVK_JSON_TYPE_STRING);

	// Nanoseconds refine a clock, so they are left out when there is none.
	if (0 != with_clock)
	{
		tvk_json_adduint64(j, "clock", (tvk_uint64_t)clock);

		if (0 != with_ns)
			tvk_json_adduint64(j, "ns", (tvk_uint64_t)ns);
	}

	tvk_json_close(j);
}

void sender_json_copy(struct tvk_json *dst, const struct tvk_json *src)
{
	// The extra byte takes the terminator along. Offset, status and level are copied as well, so
	// values can be added to the copy from exactly where the source stood.
	tvk_json_init(dst, src->buffer_size + 1);

	memcpy(dst->buffer, src->buffer, src->buffer_size + 1);
	dst->buffer_offset = src->buffer_offset;
	dst->buffer_size = src->buffer_size;
	dst->status = src->status;
	dst->level = src->level;
}

int sender_check_answer(const char *answer, char *info, size_t info_size, int *info_found)
{
	struct tvk_json_parse jp;
	char response[TVK_SENDER_ANSWER_LEN];
	int failed;

	*info_found = 0;

	// Unreadable JSON, no "response" and any response but "success" all count as failure; info is
	// not filled then.
	if (SUCCEED != tvk_json_open(answer, &jp) ||
			SUCCEED != tvk_json_value_by_name(&jp, "response", response, sizeof(response), NULL) ||
			0 != strcmp(response, "success"))
	{
		return FAIL;
	}

	// The info text is optional, and without it a success stands as it is.
	if (SUCCEED != tvk_json_value_by_name(&jp, "info", info, info_size, NULL))
		return SUCCEED;

	*info_found = 1;

	// The starred field is read but not counted, so a full match yields 1. "processed: 3; failed:
	// 1" gives SUCCEED_WITH_ERRORS, while a count of 0 or text in another form stays a plain
	// success.
	if (1 == sscanf(info, "processed: %*d; failed: %d", &failed) && 0 < failed)
		return SUCCEED_WITH_ERRORS;

	return SUCCEED;
}
