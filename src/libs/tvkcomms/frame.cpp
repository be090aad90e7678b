// The framed protocol: "TVKD", a flags byte and two little-endian lengths
// before the payload; the sender, the receiver's state machine and the byte
// order helpers.
#include "common.h"
#include "comms.h"
#include "log.h"
#include "tvkcompress.h"

#include <endian.h>

// the receiver's position in the header
#define FRAME_WAIT_MAGIC 1
#define FRAME_WAIT_FLAGS 2
#define FRAME_FLAGS_INVALID 3
#define FRAME_WAIT_LENGTHS 4
#define FRAME_WAIT_DATA 5

// first heap block of a payload too long for buf_stat; it grows as bytes arrive
#define FRAME_DYN_INITIAL_LEN 16384

tvk_uint64_t tvk_htole_uint64(tvk_uint64_t data)
{
	return htole64(data);
}

uint32_t tvk_htole_uint32(uint32_t data)
{
	return htole32(data);
}

tvk_uint64_t tvk_letoh_uint64(tvk_uint64_t data)
{
	return le64toh(data);
}

uint32_t tvk_letoh_uint32(uint32_t data)
{
	return le32toh(data);
}

int tvk_tcp_send_ext(
		tvk_socket_t *s, const char *data, size_t len, size_t reserved, unsigned char flags, int timeout)
{
	char *compressed = NULL;
	size_t offset = 0;
	ssize_t nbytes;
	int ret = FAIL;

	if (0 != timeout)
		tvk_socket_timeout_defer(s, timeout);

	if (0 != (flags & TVK_FRAME_FLAG_PROTOCOL))
	{
		char buf[TVK_TCP_SEND_BUF_LEN];
		size_t hdr_len, send_len, written = 0;

		if (TVK_TCP_MAX_LARGE_DATA_SIZE < len)
		{
			tvk_set_socket_strerror("cannot send data: message size %llu exceeds the maximum size %llu bytes.",
					(unsigned long long)len, (unsigned long long)TVK_TCP_MAX_LARGE_DATA_SIZE);
			goto out;
		}

		if (TVK_TCP_MAX_LARGE_DATA_SIZE < reserved)
		{
			tvk_set_socket_strerror("cannot send data: uncompressed message size %llu exceeds the maximum"
									" size %llu bytes.",
					(unsigned long long)reserved, (unsigned long long)TVK_TCP_MAX_LARGE_DATA_SIZE);
			goto out;
		}

		if (0 != (flags & TVK_FRAME_FLAG_COMPRESS) && 0 == reserved)
		{
			size_t compressed_len;

			if (SUCCEED != tvk_compress(data, len, &compressed, &compressed_len))
			{
				tvk_set_socket_strerror("cannot compress data: %s", tvk_compress_strerror());
				goto out;
			}

			reserved = len;
			data = compressed;
			len = compressed_len;
		}

		if (TVK_TCP_MAX_SMALL_LEN < len || TVK_TCP_MAX_SMALL_LEN < reserved)
			flags |= TVK_FRAME_FLAG_LARGE;

		memcpy(buf, TVK_TCP_HEADER_DATA, TVK_TCP_HEADER_LEN);
		buf[TVK_TCP_HEADER_LEN] = (char)flags;

		if (0 != (flags & TVK_FRAME_FLAG_LARGE))
		{
			tvk_uint64_t len64 = tvk_htole_uint64(len), reserved64 = tvk_htole_uint64(reserved);

			memcpy(buf + 5, &len64, sizeof(len64));
			memcpy(buf + 13, &reserved64, sizeof(reserved64));
			hdr_len = TVK_TCP_LARGE_HEADER_SIZE;
		}
		else
		{
			uint32_t len32 = tvk_htole_uint32((uint32_t)len), reserved32 = tvk_htole_uint32((uint32_t)reserved);

			memcpy(buf + 5, &len32, sizeof(len32));
			memcpy(buf + 9, &reserved32, sizeof(reserved32));
			hdr_len = TVK_TCP_HEADER_SIZE;
		}

		// a small message goes out in this one write
		offset = TVK_MIN(sizeof(buf) - hdr_len, len);
		memcpy(buf + hdr_len, data, offset);
		send_len = hdr_len + offset;

		while (written < send_len)
		{
			if (-1 == (nbytes = tvk_tcp_write(s, buf + written, send_len - written)))
				goto out;

			written += (size_t)nbytes;
		}
	}

	while (offset < len)
	{
		size_t chunk = len - offset;

		// one TLS record holds at most 16384 bytes
		if (TVK_CONN_UNENCRYPTED != s->connection_type)
			chunk = TVK_MIN(chunk, (size_t)TVK_TCP_SEND_BUF_LEN);

		if (-1 == (nbytes = tvk_tcp_write(s, data + offset, chunk)))
			goto out;

		offset += (size_t)nbytes;
	}

	ret = SUCCEED;
out:
	tvk_free(compressed);

	if (0 != timeout)
		tvk_socket_timeout_cleanup(s);

	return ret;
}

// a refused frame: the warning goes to the log and, in the same words, into
// the socket error text, so the caller never reports an older reason
static void frame_warning(const char *fmt, ...) __tvk_attr_format_printf(1, 2);

static void frame_warning(const char *fmt, ...)
{
	char msg[TVK_SOCKET_ERROR_LEN];
	va_list args;

	va_start(args, fmt);
	tvk_vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);

	tarvik_log(LOGLEVEL_WARNING, "%s", msg);
	tvk_set_socket_strerror("%s", msg);
}

// grows the payload block to hold need bytes, doubling, never past limit
static void frame_grow(char **dyn, size_t *alloc, size_t need, size_t limit)
{
	size_t len;

	if (need <= *alloc)
		return;

	len = TVK_MIN(TVK_MAX(need, *alloc * 2), limit);
	*dyn = (char *)tvk_realloc(*dyn, len);
	*alloc = len;
}

// What one receive knows of its frame so far.
typedef struct
{
	int state;
	size_t held; // frame bytes in buf_stat, from its start
	size_t hdr_len;
	size_t expected; // the data length
	size_t received; // payload bytes taken, also those past the data length
	size_t total; // every byte taken
	size_t dyn_alloc;
	char *dyn; // the payload when it does not fit in buf_stat
	unsigned char frame_flags;
} frame_recv_t;

// frame_parse_header results besides FAIL
#define FRAME_READ_MORE 0
#define FRAME_READ_DONE 1

// Takes the header from the bytes held as far as they reach.  FRAME_READ_MORE
// while the header or the data is incomplete, FRAME_READ_DONE when reading
// ends (bytes that are no header, or the whole data held), FAIL for a length
// over max_len.
static int frame_parse_header(tvk_socket_t *s, frame_recv_t *r, unsigned int allowed_flags, tvk_uint64_t max_len)
{
	if (FRAME_WAIT_MAGIC == r->state)
	{
		if (0 != memcmp(s->buf_stat, TVK_TCP_HEADER_DATA, TVK_MIN(r->held, (size_t)TVK_TCP_HEADER_LEN)))
			return FRAME_READ_DONE;

		if (TVK_TCP_HEADER_LEN > r->held)
			return FRAME_READ_MORE;

		r->state = FRAME_WAIT_FLAGS;
	}

	if (FRAME_WAIT_FLAGS == r->state)
	{
		if (TVK_TCP_HEADER_LEN + 1 > r->held)
			return FRAME_READ_MORE;

		r->frame_flags = (unsigned char)s->buf_stat[TVK_TCP_HEADER_LEN];

		if (0 == (r->frame_flags & TVK_FRAME_FLAG_PROTOCOL) || r->frame_flags > allowed_flags)
		{
			r->state = FRAME_FLAGS_INVALID;
			return FRAME_READ_DONE;
		}

		s->protocol = r->frame_flags;
		r->state = FRAME_WAIT_LENGTHS;
	}

	r->hdr_len = 0 != (r->frame_flags & TVK_FRAME_FLAG_LARGE) ? TVK_TCP_LARGE_HEADER_SIZE : TVK_TCP_HEADER_SIZE;

	if (r->hdr_len > r->held)
		return FRAME_READ_MORE;

	tvk_uint64_t data_len, reserved;

	if (TVK_TCP_LARGE_HEADER_SIZE == r->hdr_len)
	{
		memcpy(&data_len, s->buf_stat + 5, sizeof(data_len));
		memcpy(&reserved, s->buf_stat + 13, sizeof(reserved));
		data_len = tvk_letoh_uint64(data_len);
		reserved = tvk_letoh_uint64(reserved);
	}
	else
	{
		uint32_t len32, reserved32;

		memcpy(&len32, s->buf_stat + 5, sizeof(len32));
		memcpy(&reserved32, s->buf_stat + 9, sizeof(reserved32));
		data_len = tvk_letoh_uint32(len32);
		reserved = tvk_letoh_uint32(reserved32);
	}

	if (max_len < data_len)
	{
		frame_warning("Message size %llu from %s exceeds the maximum size %llu bytes. Message ignored.",
				(unsigned long long)data_len, s->peer, (unsigned long long)max_len);
		return FAIL;
	}

	if (max_len < reserved)
	{
		frame_warning("Uncompressed message size %llu from %s exceeds the maximum size %llu bytes."
					  " Message ignored.",
				(unsigned long long)reserved, s->peer, (unsigned long long)max_len);
		return FAIL;
	}

	r->expected = (size_t)data_len;
	r->received = r->held - r->hdr_len;

	if (sizeof(s->buf_stat) > r->expected)
	{
		memmove(s->buf_stat, s->buf_stat + r->hdr_len, r->received);
		r->held = r->received;
	}
	else
	{
		// the announced length is only a limit: the block grows with what arrives
		r->dyn_alloc = TVK_MIN(r->expected + 1, TVK_MAX((size_t)FRAME_DYN_INITIAL_LEN, r->received + 1));
		r->dyn = (char *)tvk_malloc(NULL, r->dyn_alloc);
		memcpy(r->dyn, s->buf_stat + r->hdr_len, r->received);
	}

	r->state = FRAME_WAIT_DATA;

	return r->received >= r->expected ? FRAME_READ_DONE : FRAME_READ_MORE;
}

// Judges the frame once reading ended.  The frame's length with the payload
// in s->buffer, 0 when the peer closed without sending anything, or FAIL
// with the reason in the socket error text.
static ssize_t frame_final_status(tvk_socket_t *s, frame_recv_t *r)
{
	switch (r->state)
	{
		case FRAME_WAIT_DATA:
			if (r->received > r->expected)
			{
				frame_warning("Message from %s is longer than expected %llu bytes. Message ignored.", s->peer,
						(unsigned long long)r->expected);
				return FAIL;
			}

			if (r->received < r->expected)
			{
				frame_warning("Message from %s is shorter than expected %llu bytes. Message ignored.", s->peer,
						(unsigned long long)r->expected);
				return FAIL;
			}
			break;
		case FRAME_WAIT_LENGTHS:
			frame_warning("Message from %s is missing data length. Message ignored.", s->peer);
			return FAIL;
		case FRAME_WAIT_FLAGS:
			frame_warning("Message from %s is missing protocol version. Message ignored.", s->peer);
			return FAIL;
		case FRAME_FLAGS_INVALID:
			frame_warning("Message from %s is using unsupported protocol version \"%d\". Message ignored.",
					s->peer, (int)r->frame_flags);
			return FAIL;
		default:
			if (0 != r->total)
			{
				frame_warning("Message from %s is missing header. Message ignored.", s->peer);
				return FAIL;
			}

			// the peer closed without sending anything
			s->buf_stat[0] = '\0';
			return 0;
	}

	if (0 != (r->frame_flags & TVK_FRAME_FLAG_COMPRESS))
	{
		// No decompressor is built in (tvk_uncompress always fails), so no block of the
		// announced uncompressed size is made for one.
		size_t out_len = 0;

		(void)tvk_uncompress(NULL != r->dyn ? r->dyn : s->buf_stat, r->expected, NULL, &out_len);
		tvk_set_socket_strerror("cannot uncompress data: %s", tvk_compress_strerror());
		return FAIL;
	}

	if (NULL != r->dyn)
	{
		frame_grow(&r->dyn, &r->dyn_alloc, r->expected + 1, r->expected + 1);
		s->buffer = r->dyn;
		s->buf_type = TVK_BUF_TYPE_DYN;
		r->dyn = NULL;
	}

	s->buffer[r->expected] = '\0';
	s->read_bytes = r->expected;

	return (ssize_t)(r->expected + r->hdr_len);
}

ssize_t tvk_tcp_recv_ext(tvk_socket_t *s, int timeout, unsigned char flags)
{
	const tvk_uint64_t max_len =
			0 != (flags & TVK_FRAME_FLAG_LARGE) ? TVK_TCP_MAX_LARGE_DATA_SIZE : TVK_TCP_MAX_DATA_SIZE;
	const unsigned int allowed_flags = flags | TVK_FRAME_FLAG_PROTOCOL | TVK_FRAME_FLAG_COMPRESS;
	frame_recv_t r = {FRAME_WAIT_MAGIC, 0, 0, 0, 0, 0, 0, NULL, 0};
	ssize_t nbytes, ret = FAIL;

	if (0 != timeout)
		tvk_socket_timeout_defer(s, timeout);

	tvk_socket_free(s);
	s->buffer = s->buf_stat;
	s->buf_type = TVK_BUF_TYPE_STAT;
	s->read_bytes = 0;
	s->next_line = NULL;

	for (;;)
	{
		char *dst;
		size_t req;

		if (NULL != r.dyn)
		{
			size_t remaining = r.expected - r.received;

			if (sizeof(s->buf_stat) - 1 < remaining)
			{
				// straight into the block, leaving less than buf_stat for the last
				// read, which then also sees bytes a peer sent past the frame
				frame_grow(&r.dyn, &r.dyn_alloc, r.received + 2, r.expected + 1);
				dst = r.dyn + r.received;
				req = TVK_MIN(r.dyn_alloc - 1 - r.received, remaining - (sizeof(s->buf_stat) - 1));
			}
			else
			{
				dst = s->buf_stat;
				req = sizeof(s->buf_stat);
			}
		}
		else
		{
			dst = s->buf_stat + r.held;
			req = sizeof(s->buf_stat) - r.held;
		}

		if (-1 == (nbytes = tvk_tcp_read(s, dst, req)))
			goto out;

		if (0 == nbytes)
			break;

		r.total += (size_t)nbytes;

		if (NULL != r.dyn)
		{
			if (dst == s->buf_stat && r.received < r.expected)
			{
				size_t keep = TVK_MIN((size_t)nbytes, r.expected - r.received);

				frame_grow(&r.dyn, &r.dyn_alloc, r.received + keep + 1, r.expected + 1);
				memcpy(r.dyn + r.received, s->buf_stat, keep);
			}

			r.received += (size_t)nbytes;

			if (r.received >= r.expected)
				break;

			continue;
		}

		r.held += (size_t)nbytes;

		if (FRAME_WAIT_DATA == r.state)
		{
			if ((r.received = r.held) >= r.expected)
				break;

			continue;
		}

		int rc = frame_parse_header(s, &r, allowed_flags, max_len);

		if (FAIL == rc)
			goto out;

		if (FRAME_READ_DONE == rc)
			break;
	}

	ret = frame_final_status(s, &r);
out:
	if (-1 == ret)
	{
		tvk_free(r.dyn);
		s->buf_stat[0] = '\0';
	}

	if (0 != timeout)
		tvk_socket_timeout_cleanup(s);

	return ret;
}
