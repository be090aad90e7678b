#ifndef TARVIK_SENDER_H
#define TARVIK_SENDER_H

// The sender's code apart from main (tarvik_sender.cpp): the command line
// (sender_options.cpp), signal handling (sender_signals.cpp), the
// configuration file (sender_config.cpp), the destinations and the sending
// (sender_send.cpp), and the input and message handling (sender_input.cpp):
// reading input lines of any length, splitting them into host, key,
// timestamps and value, building the sender data message and reading the
// server's answer.

#include "common.h"
#include "tvkjson.h"

#include <sys/types.h>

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

// sender_options.cpp: the settings of the command line and the configuration
// file; the first value of an option is kept, the last of a TLS option.
extern char *TARVIK_SERVER;
extern char *TARVIK_SERVER_PORT;
extern char *TARVIK_HOSTNAME;
extern char *TARVIK_KEY;
extern char *TARVIK_KEY_VALUE;
extern char *INPUT_FILE;
extern int WITH_TIMESTAMPS;
extern int WITH_NS;
extern int REAL_TIME;
extern char *CONFIG_SOURCE_IP;
extern int CONFIG_LOG_LEVEL;

void parse_commandline(int argc, char **argv);
// frees the settings and the destinations
void free_settings(void);

// sender_signals.cpp
extern pid_t parent_pid_sender;

// a child's handler: logs the signal and ends the child
void sender_signal_handler(int sig);
// the parent's handler: passes the signal on to the children sending now
void main_signal_handler(int sig);
void set_signal_handlers(void (*handler)(int));

// sender_config.cpp: reads the file into the settings the command line left unset
void tvk_load_config(const char *config_file);
// 1 when any TLS setting was given
int tls_configured(void);

// sender_send.cpp: one destination
typedef struct
{
	char *host;
	unsigned short port;
	// the child sending to it now; 0 when none runs
	volatile pid_t thread;
} tvk_send_destinations_t;

extern tvk_send_destinations_t *destinations;
extern volatile int destinations_count;

// what one child sends to one destination
typedef struct
{
	char *server; // not owned
	unsigned short port;
	struct tvk_json json;
	int sync_timestamp;
} TVK_THREAD_SENDVAL_ARGS;

// Adds a destination; FAIL when it is listed already.
int sender_add_serveractive_host_cb(const char *host, unsigned short port);
// opens the "data" array of a sender data message
void batch_start(struct tvk_json *json);
// Send the values of the input file or standard input, or the single value
// of -k and -o, to every destination; the status of the run.  sendval_args
// holds one element per destination, the batch built in element 0.
int send_input(TVK_THREAD_SENDVAL_ARGS *sendval_args, int *total_count, int *succeed_count);
int send_single(TVK_THREAD_SENDVAL_ARGS *sendval_args, int *total_count, int *succeed_count);

#endif
