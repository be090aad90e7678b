#ifndef TARVIK_TELNET_H
#define TARVIK_TELNET_H

// The client side of a telnet dialogue on a bare descriptor that the caller
// connected (tvk_tcp_connect) and switched to non-blocking mode: reading
// with the server's option negotiation answered, the wait for a login
// prompt, and a login and remote command runner.  Every wait ends once the
// process alarm fired (the time-out given to the connect); failures are
// only logged at debug level.
//
// Implemented in src/libs/tvkcomms/telnet.cpp.

#include "comms.h"
#include "module.h"

#define TELNET_WAIT_READ 0
#define TELNET_WAIT_WRITE 1

// the shell prompt character telnet_login saw, which telnet_execute waits for
extern char prompt_char;

// select() for mode with a 100 ms limit: >0 ready, 0 not ready, -1 error
int telnet_waitsocket(TVK_SOCKET socket_fd, int mode);

// bytes read; 0 when nothing arrived within one wait; -1 on an error, at the
// end of the stream or once the alarm fired
ssize_t telnet_socket_read(TVK_SOCKET socket_fd, void *buf, size_t count);

// bytes written (a partial count too) or -1; a closed peer gives -1, never
// SIGPIPE
ssize_t telnet_socket_write(TVK_SOCKET socket_fd, const void *buf, size_t count);

// Reads what is waiting, one byte at a time, answering the server's option
// requests; data bytes go to buf at *buf_offset while *buf_left allows (the
// rest is dropped).  0 when no more data is waiting, -1 on an error or at the
// end of the stream.
int telnet_read(TVK_SOCKET socket_fd, char *buf, size_t *buf_left, size_t *buf_offset);

// in place over *offset bytes: CR LF, LF CR and a lone CR become LF, CR NUL
// is removed; *offset becomes the new length
void convert_telnet_to_unix_eol(char *buf, size_t *offset);

// every LF of offset bytes of buf becomes CR LF in out (room for twice the
// bytes); *out_offset receives the length
void convert_unix_to_telnet_eol(const char *buf, size_t offset, char *out, size_t *out_offset);

// the last character before offset that is not a blank, or NUL
char telnet_lastchar(const char *buf, size_t offset);

// SUCCEED and the len bytes removed when buf starts with echo, else FAIL
int telnet_rm_echo(char *buf, size_t *offset, const char *echo, size_t len);

// cuts the prompt line: everything from the last line feed before the last
// prompt_char
void telnet_rm_prompt(const char *buf, size_t *offset);

// SUCCEED when the text received ends (blanks aside) in a colon, FAIL when
// the stream ended or failed first
int telnet_test_login(TVK_SOCKET socket_fd);

// Logs in with username and password and learns the shell prompt; SUCCEED,
// or FAIL with the reason as the result's message.
int telnet_login(TVK_SOCKET socket_fd, const char *username, const char *password, AGENT_RESULT *result);

// Runs command at the shell prompt of a logged-in session; SUCCEED with the
// output (echo and prompt removed, cut to 65535 bytes, converted from
// encoding to UTF-8) as the string value, or FAIL with a message.
int telnet_execute(TVK_SOCKET socket_fd, const char *command, AGENT_RESULT *result, const char *encoding);

#endif
