#ifndef TARVIK_SENDER_H
#define TARVIK_SENDER_H

// The sender's input and message handling: reading input lines of any
// length, splitting them into host, key, timestamps and value, building the
// sender data message and reading the server's answer.

#include "common.h"
#include "tvkjson.h"

// some values or destinations failed, the run goes on
#ifndef SUCCEED_WITH_ERRORS
#define SUCCEED_WITH_ERRORS 2
#endif

// values sent in one message
#define TVK_SENDER_BATCH_SIZE 250

#define TVK_SENDER_HOST_LEN MAX_STRING_LEN
#define TVK_SENDER_TIMESTAMP_LEN 32
// the server's "response" and "info" texts are read into buffers of this size
#define TVK_SENDER_ANSWER_LEN MAX_STRING_LEN

// one read from the input, and the first size of the line buffer
#define TVK_SENDER_READ_CHUNK 65536

// Reads the next token of p into buf (at most bufsize - 1 characters, the
// rest dropped; always terminated).  Returns the position after the token and
// the blanks that follow it, or null for a quoted token that is not closed or
// whose closing quote is followed by anything but a blank or the end.
const char *get_string(const char *p, char *buf, size_t bufsize);

// Lines of an input file or standard input.  The descriptor is read directly,
// not through stdio, so the real-time mode can tell whether more input is
// already waiting in the buffer.
typedef struct
{
	int fd;
	char *buf; // TVK_SENDER_READ_CHUNK bytes of input read ahead
	size_t start; // first unread byte of buf
	size_t end; // end of the data in buf
	int eof;
	char *line; // the line being assembled, terminated
	size_t line_alloc;
	size_t line_len;
} tvk_sender_reader_t;

void sender_reader_init(tvk_sender_reader_t *reader, int fd);
void sender_reader_free(tvk_sender_reader_t *reader);

// 1 with the next line (its line feed and carriage returns removed) in
// reader->line, 0 at the end of the input, -1 on a read error (errno set; a
// call after EINTR goes on with the line begun before).
int sender_read_line(tvk_sender_reader_t *reader);

// 1 when input is waiting in the read-ahead buffer (or its end was seen)
int sender_reader_pending(const tvk_sender_reader_t *reader);

// One parsed input line.  The key and value buffers grow with the line.
typedef struct
{
	char host[TVK_SENDER_HOST_LEN];
	char *key;
	size_t key_alloc;
	char *value_buf;
	size_t value_alloc;
	char *value; // value_buf, or the rest of the line itself
	int clock;
	int ns;
} tvk_sender_value_t;

void sender_value_init(tvk_sender_value_t *value);
void sender_value_free(tvk_sender_value_t *value);

// Splits line (modified: an unquoted value stays in it) into v.  SUCCEED, or
// FAIL with the message in error and its log level in *error_level.
// default_host replaces a host of "-" (null: none given).
int sender_parse_line(char *line, size_t line_alloc, int line_num, const char *default_host, int with_timestamps,
		int with_ns, tvk_sender_value_t *v, char *error, size_t error_len, int *error_level);

// Adds one object {"host","key","value"[,"clock"[,"ns"]]} to the open "data"
// array.  Texts that are not valid UTF-8 are repaired in place first.
void sender_json_add_value(
		struct tvk_json *j, char *host, char *key, char *value, int with_clock, int clock, int with_ns, int ns);

// dst (not initialised) becomes an independent copy of src
void sender_json_copy(struct tvk_json *dst, const struct tvk_json *src);

// Reads a server's answer.  FAIL when it is not JSON or its "response" is
// not "success"; otherwise SUCCEED, or SUCCEED_WITH_ERRORS when "info"
// reports failed values.  *info_found is 1 when "info" was read into info
// (info_size bytes).
int sender_check_answer(const char *answer, char *info, size_t info_size, int *info_found);

#endif
