#ifndef TARVIK_COMMS_H
#define TARVIK_COMMS_H

// The socket layer and the framed protocol that every exchange of the three
// programs runs on.  IPv4 only.
//
// Every failing function of this layer (and of the allowed-peer check and
// UDP) writes its text into one process-wide buffer read with
// tvk_socket_strerror; each failure overwrites it.
//
// Time-outs use the one process alarm: a time-out given to tvk_tcp_connect
// stays armed until tvk_tcp_close, or until a send or receive given a
// time-out of its own re-arms it for that call and cancels it at the end.
// Every plain read, write, connect and first-byte peek waits with poll on
// the time left before the alarm's deadline, so none can block past it, even
// when the alarm fires just before the call.  Sends, receives and the accept
// start the timer itself only when they must hand over to TLS: an exchange
// whose data is ready costs no timer calls.
//
// Implemented in src/libs/tvkcomms/: comms.cpp, frame.cpp, udp.cpp.

#include "common.h"
#include "tls.h"

#include <sys/types.h>
#include <netinet/in.h>

typedef int TVK_SOCKET;

// connection types: single bits, so a set of accepted types is their OR
#ifndef TVK_CONN_UNENCRYPTED
#define TVK_CONN_UNENCRYPTED 1
#define TVK_CONN_PSK 2
#define TVK_CONN_CERT 4
#endif

typedef enum
{
	TVK_BUF_TYPE_STAT = 0, // buffer is the embedded buf_stat
	TVK_BUF_TYPE_DYN = 1 // buffer is a heap block owned by the socket object
} tvk_buf_type_t;

#define TVK_SOCKET_COUNT 256 // most listening sockets
#define TVK_STAT_BUF_LEN 2048 // the embedded receive buffer
#define TVK_SOCKET_ERROR_LEN 512 // the socket error text, with its terminator

// One connection, or the set of listening sockets; owned by the caller.
typedef struct tvk_socket
{
	TVK_SOCKET socket; // the descriptor used for I/O; -1 for none
	TVK_SOCKET socket_orig; // socket before an accept; restored by unaccept
	size_t read_bytes; // payload bytes in buffer after a receive
	char *buffer; // buf_stat or a heap block; NUL-terminated after a receive
	char *next_line; // next unread line of the line reader, NULL before it started
	tvk_tls_context_t *tls_ctx; // NULL for a plain connection
	unsigned int connection_type; // TVK_CONN_* of an established connection
	int timeout; // seconds of the alarm armed for this socket, 0 for none
	tvk_buf_type_t buf_type;
	unsigned char accepted; // 1 while socket holds an accepted connection
	int num_socks; // listening sockets in sockets
	TVK_SOCKET sockets[TVK_SOCKET_COUNT];
	char buf_stat[TVK_STAT_BUF_LEN];
	struct sockaddr_in peer_info; // peer of an accepted connection
	char peer[256]; // dotted address of the accepted peer, or the host connected to
	int protocol; // flags byte of the last frame received
} tvk_socket_t;

// The frame: "TVKD", a flags byte, then the data length and the reserved
// value (uncompressed length, or 0) as little-endian 32-bit values (13-byte
// header) or, with TVK_FRAME_FLAG_LARGE, 64-bit values (21-byte header).
#define TVK_TCP_HEADER_DATA "TVKD"
#define TVK_TCP_HEADER_LEN 4
#define TVK_TCP_HEADER_SIZE 13
#define TVK_TCP_LARGE_HEADER_SIZE 21

#define TVK_FRAME_FLAG_PROTOCOL 0x01 // framed; as a send flag its absence means raw bytes
#define TVK_FRAME_FLAG_COMPRESS 0x02 // payload compressed, reserved holds its length before
#define TVK_FRAME_FLAG_LARGE 0x04 // 64-bit lengths; as a receive flag it raises the limit

// largest data length or reserved value sent, and received with the large flag
#define TVK_TCP_MAX_LARGE_DATA_SIZE (UINT64_C(16) * 1024 * 1024 * 1024)
// largest data length or reserved value received without it
#define TVK_TCP_MAX_DATA_SIZE (UINT64_C(1024) * 1024 * 1024)
// above this a sent frame takes the large form
#define TVK_TCP_MAX_SMALL_LEN UINT64_C(4294967294)
// header and first payload bytes go out in one write of this size; TLS writes are cut to it
#define TVK_TCP_SEND_BUF_LEN 16384
// the raw reader refuses this many bytes and more
#define TVK_TCP_MAX_RAW_LEN 16777216
// longest line the line reader returns
#define TVK_TCP_MAX_LINE_LEN 65536

// the listen backlog ("ListenBacklog"); each program defines it, initially 128
extern int CONFIG_TCP_MAX_BACKLOG_SIZE;

// the socket error text
const char *tvk_socket_strerror(void);

// Opens a TCP connection from source_ip (NULL: any) to ip (host name or
// address) and port; a non-zero timeout arms the alarm, which stays armed
// (see above).  tls_connect is TVK_CONN_UNENCRYPTED, TVK_CONN_PSK (tls_arg1
// the identity, tls_arg2 optionally the key as hex) or TVK_CONN_CERT
// (tls_arg1, tls_arg2 the required server issuer and subject, either may be
// NULL).  The object is cleaned by the call.  SUCCEED or FAIL; a failure
// closes what it opened and cancels the alarm it armed.
int tvk_tcp_connect(tvk_socket_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout,
		unsigned int tls_connect, const char *tls_arg1, const char *tls_arg2);

// One listening socket per entry of the comma-separated IPv4 list listen_ip
// (NULL: one on all addresses).  Cleans the object first.  SUCCEED, or FAIL
// with every socket it opened closed.
int tvk_tcp_listen(tvk_socket_t *s, const char *listen_ip, unsigned short listen_port);

// a refusal caused by the peer, told apart from system errors
#define TVK_TCP_ACCEPT_REFUSED NETWORK_ERROR

// Closes a previous accepted connection, waits (no time limit) for one on
// any listening socket and accepts it; under CONFIG_TIMEOUT it peeks at the
// first byte and runs the TLS handshake (first byte 0x16) or takes the
// connection as unencrypted, as tls_accept (a set of TVK_CONN_*) allows.
// Results:
// SUCCEED                 connection_type and peer are set;
// FAIL                    select(), accept() or getpeername() failed
// (errno kept: EINTR when a signal ended the wait);
// TVK_TCP_ACCEPT_REFUSED  the connection was taken and dropped because of
// the peer: its first byte did not arrive, its mode is not
// accepted or its handshake failed; a listener may
// go on with the next connection at once.
// The text is in tvk_socket_strerror in both failure cases.
int tvk_tcp_accept(tvk_socket_t *s, unsigned int tls_accept);

// closes an accepted connection (TLS first) and restores the listening state
void tvk_tcp_unaccept(tvk_socket_t *s);

// closes the connection, cancels its alarm, frees what the object holds and
// sets socket to -1, so a second close does nothing
void tvk_tcp_close(tvk_socket_t *s);

// One write or read, TLS or plain (partial counts are returned): bytes
// moved, 0 at end of stream (read), or -1 with the socket error text; -1
// also when the alarm fired, even if data moved.
ssize_t tvk_tcp_write(tvk_socket_t *s, const char *buf, size_t len);
ssize_t tvk_tcp_read(tvk_socket_t *s, char *buf, size_t len);

// Reads until the peer closes (a non-zero timeout bounds the call):
// read_bytes, with the NUL-terminated data in buffer, or -1 (also for
// TVK_TCP_MAX_RAW_LEN bytes or more, which is logged).
ssize_t tvk_tcp_recv_raw_ext(tvk_socket_t *s, int timeout);

// The next text line (without its line feed and one carriage return before
// it; cut to TVK_TCP_MAX_LINE_LEN bytes), a pointer into the object's
// buffer valid until the next call; the last line may lack its line feed.
// NULL at the end of the stream or on an error.  Plain connections only.
const char *tvk_tcp_recv_line(tvk_socket_t *s);

// Sends len bytes of data, framed with TVK_FRAME_FLAG_PROTOCOL in flags
// (reserved: the uncompressed length of already compressed data, else 0),
// raw without it.  A non-zero timeout bounds the call.  SUCCEED or FAIL.
int tvk_tcp_send_ext(
		tvk_socket_t *s, const char *data, size_t len, size_t reserved, unsigned char flags, int timeout);

// Receives one frame (a non-zero timeout bounds the call; flags 0 or
// TVK_FRAME_FLAG_LARGE): the bytes taken including the header, with the
// NUL-terminated payload in buffer and its length in read_bytes; 0 when the
// peer closed a plain connection without sending; -1 on failure (the
// connection is then unusable).  The payload is the object's until its next
// receive or close.
ssize_t tvk_tcp_recv_ext(tvk_socket_t *s, int timeout, unsigned char flags);

#define tvk_tcp_send(s, d) tvk_tcp_send_ext((s), (d), strlen(d), 0, TVK_FRAME_FLAG_PROTOCOL, 0)
#define tvk_tcp_send_to(s, d, timeout) tvk_tcp_send_ext((s), (d), strlen(d), 0, TVK_FRAME_FLAG_PROTOCOL, (timeout))
#define tvk_tcp_send_bytes_to(s, d, len, timeout) \
	tvk_tcp_send_ext((s), (d), (len), 0, TVK_FRAME_FLAG_PROTOCOL, (timeout))
#define tvk_tcp_send_raw(s, d) tvk_tcp_send_ext((s), (d), strlen(d), 0, 0, 0)
#define tvk_tcp_recv(s) tvk_tcp_recv_ext((s), 0, 0)
#define tvk_tcp_recv_to(s, timeout) tvk_tcp_recv_ext((s), (timeout), 0)
#define tvk_tcp_recv_raw(s) tvk_tcp_recv_raw_ext((s), 0)

// One UDP request and reply.  The datagram socket is connected to ip and
// port (from source_ip when not NULL); a non-zero timeout given to connect
// arms the alarm, which stays armed until tvk_udp_close, and one given to a
// send or receive bounds that call alone.  SUCCEED, or FAIL with the socket
// error text.  A received datagram is in buffer, NUL-terminated, with its
// length in read_bytes: in buf_stat up to 2047 bytes, else in a heap block.
#define TVK_UDP_MAX_DATAGRAM 65507
int tvk_udp_connect(tvk_socket_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout);
int tvk_udp_send(tvk_socket_t *s, const char *data, size_t data_len, int timeout);
int tvk_udp_recv(tvk_socket_t *s, int timeout);
// cancels the socket's alarm, frees a heap buffer, closes the descriptor
void tvk_udp_close(tvk_socket_t *s);

// byte order of the frame's lengths
tvk_uint64_t tvk_htole_uint64(tvk_uint64_t data);
uint32_t tvk_htole_uint32(uint32_t data);
tvk_uint64_t tvk_letoh_uint64(tvk_uint64_t data);
uint32_t tvk_letoh_uint32(uint32_t data);

// reverse look-up of an IPv4 text into host (empty on any failure)
void tvk_gethost_by_ip(const char *ip, char *host, size_t hostlen);
// first address of host, IPv4 or IPv6, as text into ip (empty on failure)
void tvk_getip_by_host(const char *host, char *ip, size_t iplen);
// "unencrypted", "TLS with PSK", "TLS with certificate" or "unknown"
const char *tvk_tcp_connection_type_name(unsigned int type);

// Inside the communication library (the UDP exchange and the peer check
// build on them).
void tvk_set_socket_strerror(const char *fmt, ...) __tvk_attr_format_printf(1, 2);
void tvk_socket_clean(tvk_socket_t *s);
void tvk_socket_free(tvk_socket_t *s);
void tvk_socket_timeout_set(tvk_socket_t *s, int timeout);
// as tvk_socket_timeout_set, for a call whose every wait is bounded by the
// time left: the timer starts only before TLS, which waits on it
void tvk_socket_timeout_defer(tvk_socket_t *s, int timeout);
void tvk_socket_timeout_cleanup(tvk_socket_t *s);
// Waits until fd is ready for events (POLLIN, POLLOUT), never past the
// alarm's deadline: 1 ready, 0 the alarm fired or its time ran out, -1 poll
// failed (errno set); without an alarm it waits as a blocking call would.
int tvk_socket_wait(int fd, short events);
// the body of TCP (type SOCK_STREAM) and UDP (SOCK_DGRAM) connect
int tvk_socket_create(tvk_socket_t *s, int type, const char *source_ip, const char *ip, unsigned short port,
		int timeout, unsigned int tls_connect, const char *tls_arg1, const char *tls_arg2);

#endif
