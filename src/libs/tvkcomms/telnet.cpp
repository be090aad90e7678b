// The client side of a telnet dialogue: option negotiation while reading,
// the login prompt test, and a login and remote command runner.
#include "common.h"
#include "telnet.h"
#include "log.h"
#include "tvkutf8.h"

#include <ctype.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// Runs a telnet session over a socket as a client. Bytes come up through telnet_socket_read into
// telnet_read, which answers option requests and passes on only data; telnet_wait_for repeats that
// until the text ends in an expected prompt character. Login has to succeed before a command can
// run, because it stores the shell's prompt character in prompt_char, which telnet_execute uses to
// find the end of the output and telnet_rm_prompt to cut the prompt off. Reads and writes give up
// once the process alarm has fired.
#define CMD_IAC 255
#define CMD_DONT 254
#define CMD_DO 253
#define CMD_WONT 252
#define CMD_WILL 251
#define CMD_SB 250
#define CMD_SE 240
#define OPT_SGA 3
#define OPT_NAWS 31

#define TELNET_BUF_LEN 65536

// Set by telnet_login on success and shared by the whole process, so it describes the latest
// session logged in to. NUL means no login has succeeded yet.
char prompt_char = '\0';

// Returns 1 when the socket is ready, 0 after 100 ms without readiness and -1 on error. A mode
// other than TELNET_WAIT_READ waits for room to write.
int telnet_waitsocket(TVK_SOCKET socket_fd, int mode)
{
	struct timeval tv;
	fd_set fd;
	int rc;

	tv.tv_sec = 0;
	tv.tv_usec = 100000;

	FD_ZERO(&fd);
	FD_SET(socket_fd, &fd);

	if (TELNET_WAIT_READ == mode)
		rc = select(socket_fd + 1, &fd, NULL, NULL, &tv);
	else
		rc = select(socket_fd + 1, NULL, &fd, NULL, &tv);

	if (-1 == rc)
		tarvik_log(LOGLEVEL_DEBUG, "%s() rc:%d errno:%d error:[%s]", __func__, rc, errno, tvk_strerror(errno));

	return rc;
}

// Returns the number of bytes read, 0 when nothing arrived within one wait, or -1 on an error, a
// closed connection or the alarm. The wait is reached only when read() fails with EAGAIN, so the
// pause result depends on a non-blocking socket.
ssize_t telnet_socket_read(TVK_SOCKET socket_fd, void *buf, size_t count)
{
	ssize_t rc;
	int error;

	// a stream that never pauses would otherwise outlast the alarm
	while (FAIL == tvk_alarm_timed_out())
	{
		if (-1 != (rc = read(socket_fd, buf, count)))
		{
			// read() reports a closed connection as 0, which is turned into -1 because 0 means a
			// pause to the callers.
			if (0 != rc)
				return rc;

			tarvik_log(
					LOGLEVEL_DEBUG, "%s() rc:%ld errno:%d error:[%s]", __func__, (long)rc, 0, "connection closed");
			return -1;
		}

		// Saved before logging, since the calls made there may change errno.
		error = errno;
		tarvik_log(
				LOGLEVEL_DEBUG, "%s() rc:%ld errno:%d error:[%s]", __func__, (long)rc, error, tvk_strerror(error));

		if (EAGAIN != error)
			return -1;

		// nothing arrived within the wait, or it failed
		if (0 >= (rc = telnet_waitsocket(socket_fd, TELNET_WAIT_READ)))
			return rc;
	}

	tarvik_log(LOGLEVEL_DEBUG, "%s() timed out", __func__);

	return -1;
}

ssize_t telnet_socket_write(TVK_SOCKET socket_fd, const void *buf, size_t count)
{
	ssize_t rc;
	int error;

	// a peer that closed must not end the process with SIGPIPE
	while (-1 == (rc = send(socket_fd, buf, count, MSG_NOSIGNAL)))
	{
		error = errno;
		tarvik_log(
				LOGLEVEL_DEBUG, "%s() rc:%ld errno:%d error:[%s]", __func__, (long)rc, error, tvk_strerror(error));

		// Only a full send buffer is worth another try, and only until the alarm fires. The result
		// of the wait is not needed, as the next send() shows whether there is room.
		if (EAGAIN != error || SUCCEED == tvk_alarm_timed_out())
			break;

		telnet_waitsocket(socket_fd, TELNET_WAIT_WRITE);
	}

	return rc;
}

// one byte after IAC or an option code, read again while nothing is waiting:
// 1, or -1 on an error, at the end of the stream or once the alarm fired
static ssize_t telnet_read_command_byte(TVK_SOCKET socket_fd, unsigned char *c)
{
	ssize_t rc;

	while (0 == (rc = telnet_socket_read(socket_fd, c, 1)))
		;

	return rc;
}

// Accepts the window size and SGA options and refuses the others. For example, 255 251 3 (WILL
// SGA) is answered with 255 253 3 (DO), while 255 253 1 is answered with 255 252 1 (WONT).
static void telnet_answer(TVK_SOCKET socket_fd, unsigned char c2, unsigned char c3)
{
	unsigned char reply;

	if (CMD_DO == c2 && OPT_NAWS == c3)
	{
		// the window size: 1280 columns, 120 rows
		static const unsigned char will_naws[] = {CMD_IAC, CMD_WILL, OPT_NAWS};
		// Each size is two bytes, high byte first: 0x05 0x00 is 5 * 256 = 1280 and 0x00 0x78 is
		// 120. A size byte of 255 would have to be sent twice, as it would otherwise read as IAC.
		static const unsigned char naws[] = {CMD_IAC, CMD_SB, OPT_NAWS, 0x05, 0x00, 0x00, 0x78, CMD_IAC, CMD_SE};

		telnet_socket_write(socket_fd, will_naws, sizeof(will_naws));
		telnet_socket_write(socket_fd, naws, sizeof(naws));

		return;
	}

	if (CMD_WONT == c2)
		reply = CMD_DONT;
	else if (CMD_DONT == c2)
		reply = CMD_WONT;
	else if (OPT_SGA == c3)
		reply = (CMD_DO == c2 ? CMD_WILL : CMD_DO);
	else
		reply = (CMD_DO == c2 ? CMD_WONT : CMD_DONT);

	unsigned char iac = CMD_IAC;

	telnet_socket_write(socket_fd, &iac, 1);
	telnet_socket_write(socket_fd, &reply, 1);
	telnet_socket_write(socket_fd, &c3, 1);
}

// Appends data at buf_offset until the stream pauses (0) or fails (-1); it does not return after a
// mere success. Both counters are updated in place, so repeated calls continue in the same buffer.
int telnet_read(TVK_SOCKET socket_fd, char *buf, size_t *buf_left, size_t *buf_offset)
{
	unsigned char c1, c2, c3;
	ssize_t rc;

	for (;;)
	{
		if (1 > (rc = telnet_socket_read(socket_fd, &c1, 1)))
			break;

		tarvik_log(LOGLEVEL_DEBUG, "%s() c1:[%x=%c]", __func__, c1, isprint(c1) ? c1 : ' ');

		if (CMD_IAC == c1)
		{
			if (-1 == (rc = telnet_read_command_byte(socket_fd, &c2)))
				break;

			tarvik_log(LOGLEVEL_DEBUG, "%s() c2:%x", __func__, c2);

			if (CMD_IAC != c2)
			{
				// Only WILL, WONT, DO and DONT, 251 to 254, are read with an option byte and
				// answered.
				if (CMD_WILL > c2)
					continue;

				if (-1 == (rc = telnet_read_command_byte(socket_fd, &c3)))
					break;

				tarvik_log(LOGLEVEL_DEBUG, "%s() c3:%x", __func__, c3);
				telnet_answer(socket_fd, c2, c3);

				continue;
			}
			// IAC IAC is one data byte 255
		}

		// With the buffer full, further data is read and dropped, so that option requests behind
		// it still get their answers.
		if (0 < *buf_left)
		{
			buf[(*buf_offset)++] = (char)c1;
			(*buf_left)--;
		}
	}

	return (int)rc;
}

// Works in place, which is possible because the write position never passes the read position. CR
// LF, LF CR and a lone CR or LF each become one LF, and CR NUL vanishes: "a\r\nb\n\rc" becomes
// "a\nb\nc".
void convert_telnet_to_unix_eol(char *buf, size_t *offset)
{
	size_t i, o = 0, n = *offset;

	for (i = 0; i < n; i++)
	{
		if ('\r' == buf[i])
		{
			if (i + 1 < n && '\0' == buf[i + 1])
			{
				i++;
				continue;
			}

			if (i + 1 < n && '\n' == buf[i + 1])
				i++;

			buf[o++] = '\n';
		}
		else if ('\n' == buf[i])
		{
			if (i + 1 < n && '\r' == buf[i + 1])
				i++;

			buf[o++] = '\n';
		}
		else
			buf[o++] = buf[i];
	}

	*offset = o;
}

// The output can be twice as long as the input, when every byte is LF, so out needs room for 2 *
// offset bytes. No terminator is written.
void convert_unix_to_telnet_eol(const char *buf, size_t offset, char *out, size_t *out_offset)
{
	size_t o = 0;

	for (size_t i = 0; i < offset; i++)
	{
		if ('\n' == buf[i])
			out[o++] = '\r';

		out[o++] = buf[i];
	}

	*out_offset = o;
}

// Skips trailing spaces only, so "login: " gives ':'. Empty or blank text gives NUL.
char telnet_lastchar(const char *buf, size_t offset)
{
	while (0 < offset)
	{
		if (' ' != buf[--offset])
			return buf[offset];
	}

	return '\0';
}

// Removes the text only from the very start of the buffer; otherwise the buffer stays as it was
// and FAIL is returned.
int telnet_rm_echo(char *buf, size_t *offset, const char *echo, size_t len)
{
	if (*offset < len || 0 != memcmp(buf, echo, len))
		return FAIL;

	memmove(buf, buf + len, *offset - len);
	*offset -= len;

	return SUCCEED;
}

// Shortens the length only. With '$' as prompt, "out\nhost$ " goes from 10 to 3: the first loop
// stops behind '$', the second behind the LF, and that LF is dropped too. Without an LF before the
// prompt nothing remains.
void telnet_rm_prompt(const char *buf, size_t *offset)
{
	size_t i = *offset;

	while (0 < i && prompt_char != buf[i - 1])
		i--;

	while (0 < i && '\n' != buf[i - 1])
		i--;

	*offset = (0 < i ? i - 1 : 0);
}

// Reads into a fresh buf until the last non-blank character received is one
// of chars: that character, or NUL when the stream ended or failed first.
static char telnet_wait_for(TVK_SOCKET socket_fd, char *buf, size_t *offset, const char *chars)
{
	// The capacity is assumed here, so each caller's buf must hold TELNET_BUF_LEN bytes.
	size_t left = TELNET_BUF_LEN;
	char last = '\0';

	*offset = 0;

	while (-1 != telnet_read(socket_fd, buf, &left, offset))
	{
		// Tested only after a pause, so a prompt character in the middle of a burst of output does
		// not end the wait.
		if ('\0' != (last = telnet_lastchar(buf, *offset)) && NULL != strchr(chars, last))
			break;

		last = '\0';
	}

	convert_telnet_to_unix_eol(buf, offset);

	return last;
}

int telnet_test_login(TVK_SOCKET socket_fd)
{
	char buf[TELNET_BUF_LEN];
	size_t offset;
	int ret = (':' == telnet_wait_for(socket_fd, buf, &offset, ":") ? SUCCEED : FAIL);

	tarvik_log(LOGLEVEL_DEBUG, "%s() login prompt:'%.*s'", __func__, (int)offset, buf);

	return ret;
}

static void telnet_send_line(TVK_SOCKET socket_fd, const char *text)
{
	telnet_socket_write(socket_fd, text, strlen(text));
	telnet_socket_write(socket_fd, "\r\n", 2);
}

// one wait of telnet_login for a prompt ending in one of chars: that
// character, or NUL with message stored when none came
static char telnet_login_wait(TVK_SOCKET socket_fd, char *buf, const char *chars, const char *what,
		const char *message, AGENT_RESULT *result)
{
	size_t offset;
	char last = telnet_wait_for(socket_fd, buf, &offset, chars);

	tarvik_log(LOGLEVEL_DEBUG, "%s() %s:'%.*s'", "telnet_login", what, (int)offset, buf);

	if ('\0' == last)
		SET_MSG_RESULT(result, tvk_strdup(NULL, message));

	return last;
}

int telnet_login(TVK_SOCKET socket_fd, const char *username, const char *password, AGENT_RESULT *result)
{
	char buf[TELNET_BUF_LEN], last;

	if ('\0' == telnet_login_wait(socket_fd, buf, ":", "login prompt", "No login prompt.", result))
		return FAIL;

	telnet_send_line(socket_fd, username);

	if ('\0' == telnet_login_wait(socket_fd, buf, ":", "password prompt", "No password prompt.", result))
		return FAIL;

	telnet_send_line(socket_fd, password);

	if ('\0' == (last = telnet_login_wait(socket_fd, buf, "$>#%", "prompt", "Login failed.", result)))
		return FAIL;

	// Stored only after the whole login succeeded; a failed one leaves the earlier value.
	prompt_char = last;

	return SUCCEED;
}

int telnet_execute(TVK_SOCKET socket_fd, const char *command, AGENT_RESULT *result, const char *encoding)
{
	static const char *const continuation[] = {"$ ", "# ", "> ", "% "};
	char buf[TELNET_BUF_LEN], *command_lf, *command_crlf, *utf8;
	size_t offset_lf, offset_crlf, offset;
	const char chars[] = {prompt_char, '\0'};
	int ret = FAIL;

	command_lf = tvk_strdup(NULL, command);
	offset_lf = strlen(command_lf);
	convert_telnet_to_unix_eol(command_lf, &offset_lf);

	// Every LF may grow to CR LF, hence twice the length.
	command_crlf = (char *)tvk_malloc(NULL, offset_lf * 2 + 1);
	convert_unix_to_telnet_eol(command_lf, offset_lf, command_crlf, &offset_crlf);

	telnet_socket_write(socket_fd, command_crlf, offset_crlf);
	telnet_socket_write(socket_fd, "\r\n", 2);

	// Without a login this fails at once instead of waiting for a prompt that is not known.
	if ('\0' == prompt_char || prompt_char != telnet_wait_for(socket_fd, buf, &offset, chars))
	{
		SET_MSG_RESULT(result,
				tvk_dsprintf(NULL, "Cannot find prompt after command execution: %s", strerror_from_system(errno)));
		goto out;
	}

	tarvik_log(LOGLEVEL_DEBUG, "%s() command output:'%.*s'", __func__, (int)offset, buf);

	// The echo is stripped from the front in the order it arrived: command, continuation prompts,
	// then the closing LF. A part that is absent is simply passed over.
	telnet_rm_echo(buf, &offset, command_lf, offset_lf);

	// each line of a command of several lines is echoed after a continuation prompt
	for (size_t i = 0; i < offset_lf; i++)
	{
		if ('\n' != command_lf[i])
			continue;

		for (const char *prompt : continuation)
		{
			if (SUCCEED == telnet_rm_echo(buf, &offset, prompt, strlen(prompt)))
				break;
		}
	}

	telnet_rm_echo(buf, &offset, "\n", 1);
	telnet_rm_prompt(buf, &offset);

	tarvik_log(LOGLEVEL_DEBUG, "%s() stripped command output:'%.*s'", __func__, (int)offset, buf);

	// Output that fills the buffer loses its last byte to the terminator.
	if (TELNET_BUF_LEN - 1 < offset)
		offset = TELNET_BUF_LEN - 1;

	buf[offset] = '\0';

	utf8 = convert_to_utf8(buf, offset, encoding);
	SET_STR_RESULT(result, utf8);
	ret = SUCCEED;
out:
	tvk_free(command_crlf);
	tvk_free(command_lf);

	return ret;
}
