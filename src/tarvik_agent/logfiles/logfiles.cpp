// The reading of a log item's files: one check over the file list, the
// maximum-delay jump, the chunked reading, line splitting in the file's
// encoding, matching and the hand-over of values.
#include "logfiles.h"

#include "log.h"
#include "persistent_state.h"
#include "tvkregexp.h"
#include "tvktime.h"
#include "tvkutf8.h"
#include "vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#define BUF_SIZE (256 * TVK_KIBIBYTE) // what one read asks for
#define JUMP_BLOCK_SIZE (32 * TVK_KIBIBYTE) // the blocks that look for a line end after a jump

// one buffer for the whole process: a 256 kB allocation per file would cost
// more than the reading of a small file
static char *read_buf = NULL;

// Returns the first byte of the line end and sets p_next to the first byte after it, so CR, LF and
// CR LF each end one line. NULL means no line end before p_end, and p_next is then left unset.
// Zero characters passed on the way become '?' in the buffer itself, because the text is later
// handled as a zero-terminated string.
char *buf_find_newline(char *p, char **p_next, const char *p_end, const char *cr, const char *lf, size_t szbyte)
{
	if (1 == szbyte)
	{
		// the chunk is followed by a zero byte: the library scan finds line
		// ends and zero bytes alike, far faster than a byte loop
		for (;; p++)
		{
			p += strcspn(p, "\r\n");

			// Must come before the test for a zero byte: the scan also stops at the terminating
			// zero at p_end, which is not data.
			if (p >= p_end)
				return NULL;

			if ('\0' == *p)
			{
				*p = '?';
				continue;
			}

			if ('\n' == *p)
			{
				*p_next = p + 1;
				return p;
			}

			if ('\r' == *p)
			{
				*p_next = p + 1;

				if (*p_next < p_end && '\n' == **p_next)
					(*p_next)++;

				return p;
			}
		}
	}

	if (2 == szbyte || 4 == szbyte)
	{
		// the byte that carries a character in this byte order
		size_t significant = ('\0' == cr[0] ? szbyte - 1 : 0);

		// Whole characters are compared, so p has to start on a character boundary. In UTF-16LE
		// the characters U+0A41 U+0100 are the bytes 41 0A 00 01, where a byte-wise search would
		// see a line feed in the middle. An incomplete character before p_end is left alone.
		for (; p + szbyte <= p_end; p += szbyte)
		{
			if (0 == memcmp(p, lf, szbyte))
			{
				*p_next = p + szbyte;
				return p;
			}

			if (0 == memcmp(p, cr, szbyte))
			{
				*p_next = p + szbyte;

				if (*p_next + szbyte <= p_end && 0 == memcmp(*p_next, lf, szbyte))
					*p_next += szbyte;

				return p;
			}

			// a zero character would end the converted value early
			if ('\0' == p[0] && '\0' == p[1] && (2 == szbyte || ('\0' == p[2] && '\0' == p[3])))
				p[significant] = '?';
		}

		return NULL;
	}

	THIS_SHOULD_NEVER_HAPPEN;
	return NULL;
}

// The callers take 1 as a match and FAIL as an error described in err_msg; any other result is a
// line without a match. A string built from the template goes to output and is freed by the
// caller.
int tvk_match_log_rec(const tvk_vector_ptr_t *regexps, const char *value, const char *pattern,
		const char *output_template, char **output, char **err_msg)
{
	int ret;

	if (FAIL == (ret = regexp_sub_ex(regexps, value, pattern, 1, output_template, output)))
		*err_msg = tvk_strdup(*err_msg, "cannot compile regular expression");

	return ret;
}

// the pending record of the item, found again when the list was written and
// emptied since the last line
static tvk_pre_persistent_t *pending_record(tvk_vector_pre_persistent_t *prep_vec, int *idx, const char *key,
		const char *persistent_file_name, const struct st_logfile *logfile)
{
	// The index is only a shortcut and can be out of date: -1 stands for a file just opened, an
	// index past the end for a list emptied meanwhile, and another key for a list filled again by
	// other items. In each case the record is looked up and filled anew from the current file.
	if (-1 == *idx || *idx >= prep_vec->values_num || 0 != strcmp(prep_vec->values[*idx].key_orig, key))
	{
		*idx = tvk_find_or_create_prep_vec_element(prep_vec, key, persistent_file_name);
		tvk_init_prep_vec_data(logfile, &prep_vec->values[*idx]);
	}

	return &prep_vec->values[*idx];
}

// the reading context of one file
typedef struct
{
	unsigned char flags;
	struct st_logfile *logfile;
	// Offset just behind the last record dealt with. It points to the caller's variable, so the
	// progress outlives the reading of this file.
	tvk_uint64_t *lastlogsize;
	const int *mtime;
	// Moves only when process_value accepts a value, so it can lag behind lastlogsize when lines
	// do not match.
	tvk_uint64_t *lastlogsize_sent;
	int *mtime_sent;
	// 1 while the reading is inside a record longer than the buffer whose first part was already
	// analysed; what follows up to the next line end is then dropped.
	int *big_rec;
	// NULL or empty means the lines are used as they are, without conversion.
	const char *encoding;
	const tvk_vector_ptr_t *regexps;
	const char *pattern;
	const char *output_template;
	// What is left of two limits: p_count goes down with each record processed, s_count with each
	// match sent or counted. Reading stops when either reaches zero.
	int *p_count;
	int *s_count;
	tvk_process_value_func_t process_value;
	const char *server;
	unsigned short port;
	const char *hostname;
	const char *key;
	const char *persistent_file_name;
	tvk_vector_pre_persistent_t *prep_vec;
	// Position of this item's record in prep_vec, or -1 before the first lookup for the file.
	int prep_idx;
} log_read_t;

#define LINE_PROCESSED 0
// Not an error: the reading ends with SUCCEED, but lastlogsize stays in front of the line, so the
// line still counts as unread.
#define LINE_REFUSED 1
#define LINE_ERROR 2

// one record: matched, recorded, counted or sent; its processed size is where
// the next record begins
static int process_record(log_read_t *r, char *rec, size_t len, tvk_uint64_t processed_size, char **err_msg)
{
	char *converted = NULL, *output = NULL, *value;
	int ret, result = LINE_PROCESSED;

	// Overwrites the first byte of the line end, so the caller must have worked out the start of
	// the next line before. For a record that fills the whole buffer the zero lands in the extra
	// byte allocated behind it.
	rec[len] = '\0';

	if (NULL != r->encoding && '\0' != *r->encoding)
		value = converted = convert_to_utf8(rec, len, r->encoding);
	else
		value = rec;

	// without a template the value is the line itself: nothing to build
	if (0 == (r->flags & ACTIVE_FLAG_COUNT) && NULL != r->output_template && '\0' != *r->output_template)
		ret = tvk_match_log_rec(r->regexps, value, r->pattern, r->output_template, &output, err_msg);
	else
		ret = tvk_match_log_rec(r->regexps, value, r->pattern, NULL, NULL, err_msg);

	if (FAIL == ret)
	{
		result = LINE_ERROR;
		goto out;
	}

	// Count items send nothing here; for them a match only lowers s_count in the branch below.
	if (1 == ret && 0 == (r->flags & ACTIVE_FLAG_COUNT))
	{
		const char *send = (NULL != output ? output : value);
		// The repair of invalid bytes works on a copy, since value may point straight into the
		// shared read buffer.
		char *text = tvk_strdup(NULL, send);

		// every text a server receives is valid UTF-8
		tvk_replace_invalid_utf8(text);

		// The position handed over is the one behind this record, while r->lastlogsize still
		// points in front of it until the value is accepted.
		ret = r->process_value(r->server, r->port, r->hostname, r->key, text, ACTIVE_STATE_NORMAL, &processed_size,
				r->mtime, NULL, NULL, NULL, NULL, r->flags | ACTIVE_FLAG_PERSISTENT);
		tvk_free(text);

		if (SUCCEED != ret)
		{
			result = LINE_REFUSED;
			// Leaving here skips both counters, the pending record and lastlogsize, so a refused
			// line leaves no trace of having been read.
			goto out;
		}

		*r->lastlogsize_sent = processed_size;

		if (NULL != r->mtime_sent)
			*r->mtime_sent = *r->mtime;

		(*r->s_count)--;
	}
	else if (1 == ret)
		(*r->s_count)--;

	// only now: a refused value must not be covered by a record the
	// callback's own flush may write
	if (NULL != r->persistent_file_name)
	{
		// Reached for lines without a match and for counted ones as well, so the pending record
		// follows the reading position and not just the values sent.
		tvk_update_prep_vec_data(r->logfile, processed_size,
				pending_record(r->prep_vec, &r->prep_idx, r->key, r->persistent_file_name, r->logfile));
	}

	(*r->p_count)--;
	*r->lastlogsize = processed_size;
out:
	tvk_free(output);
	tvk_free(converted);

	return result;
}

// Reads from the current position of fd in chunks of up to BUF_SIZE and passes each complete line
// to process_record(). The end of the file, a used-up limit and a refused value all end it with
// SUCCEED; FAIL is left for seek, read and regular expression errors. In either case lastlogsize
// tells how far the records were dealt with.
static int tvk_read2(int fd, log_read_t *r, char **err_msg)
{
	const char *cr, *lf;
	size_t szbyte;

	// The extra byte holds the zero that ends the chunk, which buf_find_newline() relies on. The
	// buffer is kept for later files.
	if (NULL == read_buf)
		read_buf = static_cast<char *>(tvk_malloc(NULL, BUF_SIZE + 1));

	find_cr_lf_szbyte(r->encoding, &cr, &lf, &szbyte);

	while (0 < *r->p_count && 0 < *r->s_count)
	{
		off_t offset;
		ssize_t nbytes;
		char *p_start, *p_next, *p_nl, *p_end;
		tvk_uint64_t chunk_start;

		// The offset of the chunk turns buffer positions into file positions: with a chunk read at
		// 1000 and a line end in byte 49 of the buffer, p_next is at byte 50 and the next record
		// begins at 1050.
		if ((off_t)-1 == (offset = lseek(fd, 0, SEEK_CUR)))
		{
			*r->big_rec = 0;
			*err_msg = tvk_dsprintf(*err_msg, "Cannot set position to 0 in file: %s", tvk_strerror(errno));
			return FAIL;
		}

		while (-1 == (nbytes = read(fd, read_buf, BUF_SIZE)) && EINTR == errno)
			;

		if (-1 == nbytes)
		{
			*r->big_rec = 0;
			*err_msg = tvk_dsprintf(*err_msg, "Cannot read from file: %s", tvk_strerror(errno));
			return FAIL;
		}

		if (0 == nbytes)
			return SUCCEED;

		chunk_start = (tvk_uint64_t)offset;
		p_start = read_buf;
		p_end = read_buf + nbytes;
		read_buf[nbytes] = '\0';

		while (p_start < p_end && NULL != (p_nl = buf_find_newline(p_start, &p_next, p_end, cr, lf, szbyte)))
		{
			tvk_uint64_t processed_size = chunk_start + (tvk_uint64_t)(p_next - read_buf);

			// A line end was found, so the file has a complete line to offer even if the limits
			// below stop the reading before it is used.
			r->logfile->incomplete = 0;

			// The limits can run out in the middle of a chunk. The remaining lines are not lost,
			// because lastlogsize still points behind the last record processed.
			if (0 >= *r->p_count || 0 >= *r->s_count)
				return SUCCEED;

			if (0 != *r->big_rec)
			{
				// the tail of a record whose start was analysed already
				*r->lastlogsize = processed_size;
				*r->big_rec = 0;
				p_start = p_next;
				continue;
			}

			switch (process_record(r, p_start, (size_t)(p_nl - p_start), processed_size, err_msg))
			{
				case LINE_ERROR:
					return FAIL;
				case LINE_REFUSED:
					return SUCCEED;
			}

			p_start = p_next;
		}

		// Each line end found moves p_start forward, so an unmoved p_start means that there was
		// none.
		if (p_start == read_buf)
		{
			// no line end in the whole chunk
			r->logfile->incomplete = 1;

			// A full buffer without a line end is an oversized record; a shorter read has reached
			// the end of the file.
			if (BUF_SIZE != nbytes)
			{
				// an incomplete last line: read again once it is complete
				return SUCCEED;
			}

			// A middle part of an oversized record is passed over unmatched. With a line of 600 kB
			// at offset 0, the first 256 kB are analysed, the next 256 kB are dropped here, and
			// the third chunk holds the line end, where the loop above clears big_rec.
			if (0 != *r->big_rec)
			{
				*r->lastlogsize = chunk_start + (tvk_uint64_t)nbytes;
				continue;
			}

			{
				char *shown = (NULL != r->encoding && '\0' != *r->encoding
								? convert_to_utf8(read_buf, (size_t)nbytes, r->encoding)
								: tvk_strdup(NULL, read_buf));

				tvk_replace_invalid_utf8(shown);
				tarvik_log(LOGLEVEL_WARNING,
						"Logfile contains a large record: \"%.64s\" (showing only the first 64 characters)."
						" Only the first 256 kB will be analyzed, the rest will be ignored while Tarvik agent"
						" is running.",
						shown);
				tvk_free(shown);
			}

			// The whole chunk is treated as one record ending at the chunk's end. big_rec is set
			// only after that worked, so a refused start of a large record is analysed again and
			// not taken for a tail.
			switch (process_record(r, read_buf, (size_t)nbytes, chunk_start + (tvk_uint64_t)nbytes, err_msg))
			{
				case LINE_ERROR:
					return FAIL;
				case LINE_REFUSED:
					return SUCCEED;
			}

			*r->big_rec = 1;
			continue;
		}

		if (p_start < p_end)
		{
			// a partial line after the last line end comes again with the
			// next chunk
			r->logfile->incomplete = 1;

			// lastlogsize is the start of the partial line. If a 262144-byte chunk has its last
			// line end just before byte 262000, the next read begins at 262000 and sees the line
			// from its first byte. Without going back the line would be matched in two pieces.
			if ((off_t)-1 == lseek(fd, (off_t)*r->lastlogsize, SEEK_SET))
			{
				*err_msg = tvk_dsprintf(*err_msg, "Cannot set position to " TVK_FS_UI64 " in file: %s",
						*r->lastlogsize, tvk_strerror(errno));
				return FAIL;
			}
		}
	}

	return SUCCEED;
}

// Opens one file, reads it from seek_offset and closes it. processed_bytes stays 0 unless the
// reading succeeds, while lastlogsize keeps the progress made before an error.
static int process_log(log_read_t *r, unsigned char *skip_old_data, tvk_uint64_t seek_offset,
		tvk_uint64_t *processed_bytes, char **err_msg)
{
	int f, ret = FAIL;

	tarvik_log(LOGLEVEL_DEBUG,
			"In %s() filename:'%s' lastlogsize:" TVK_FS_UI64 " mtime:%d seek_offset:" TVK_FS_UI64, __func__,
			r->logfile->filename, *r->lastlogsize, *r->mtime, seek_offset);

	*processed_bytes = 0;

	if (-1 == (f = open_file_helper(r->logfile->filename, err_msg)))
		goto out;

	if ((off_t)-1 != lseek(f, (off_t)seek_offset, SEEK_SET))
	{
		*r->lastlogsize = seek_offset;
		*skip_old_data = 0;

		if (SUCCEED == (ret = tvk_read2(f, r, err_msg)))
			*processed_bytes = *r->lastlogsize - seek_offset;
	}
	else
	{
		*err_msg = tvk_dsprintf(*err_msg, "Cannot set position to " TVK_FS_UI64 " in file \"%s\": %s", seek_offset,
				r->logfile->filename, tvk_strerror(errno));
	}

	// A failed close turns a successful reading into FAIL, although lastlogsize has already moved.
	if (SUCCEED != close_file_helper(f, r->logfile->filename, err_msg))
		ret = FAIL;
out:
	tarvik_log(LOGLEVEL_DEBUG,
			"End of %s() filename:'%s' lastlogsize:" TVK_FS_UI64 " mtime:%d ret:%s processed_bytes:" TVK_FS_UI64,
			__func__, r->logfile->filename, *r->lastlogsize, *r->mtime, tvk_result_string(ret), *processed_bytes);

	return ret;
}

// Pulls a remembered modification time that lies in the future back to the present: with 1000
// stored and the clock at 940, mtime becomes 940 and a difference of 60 seconds is logged.
static void adjust_mtime_to_clock(int *mtime)
{
	time_t now = time(NULL);

	if (*mtime > now)
	{
		int diff = *mtime - (int)now;

		*mtime = (int)now;
		tarvik_log(LOGLEVEL_WARNING,
				"System clock has been set back in time. Setting agent mtime %d seconds back.", diff);
	}
}

// Estimates the seconds needed for the remaining bytes at the speed measured so far: 1,000,000
// bytes in 2 s with 10,000,000 left give 20 s.
static double calculate_delay(tvk_uint64_t processed_bytes, tvk_uint64_t remaining_bytes, double t_proc)
{
	double delay = 0.0;

	// Without bytes or elapsed time there is no speed to work with. The result is then 0.0, which
	// cannot exceed a positive maximum delay, so no jump follows.
	if (0 != processed_bytes && 0.0 < t_proc)
	{
		delay = (double)remaining_bytes * t_proc / (double)processed_bytes;

		tarvik_log(LOGLEVEL_DEBUG,
				"calculate_delay(): processed bytes:" TVK_FS_UI64 " remaining bytes:" TVK_FS_UI64
				" t_proc:%e s speed:%e B/s remaining full checks:" TVK_FS_UI64 " delay:%e s",
				processed_bytes, remaining_bytes, t_proc, (double)processed_bytes / t_proc,
				remaining_bytes / processed_bytes, delay);
	}

	return delay;
}

// Spreads the jump over the files in reading order: the file at jump_from_to first, then the list
// from index 0. With 5000 bytes to jump, 3000 unread in the first file and 4000 in the next, the
// first is passed over whole and the second by 2000. jumped_to is the last file touched, or -1 if
// there was none; lastlogsize and mtime then belong to that file.
static void jump_remaining_bytes_logrt(const char *key, struct st_logfile *logfiles, int logfiles_num,
		int jump_from_to, int *seq, tvk_uint64_t *lastlogsize, int *mtime, tvk_uint64_t bytes_to_jump,
		int *jumped_to)
{
	int first_pass = 1;

	*jumped_to = -1;

	for (int i = jump_from_to; i < logfiles_num && 0 < bytes_to_jump;)
	{
		struct st_logfile *lf = &logfiles[i];

		if (lf->size > lf->processed_size)
		{
			tvk_uint64_t bytes_jumped = lf->size - lf->processed_size;

			if (bytes_jumped > bytes_to_jump)
				bytes_jumped = bytes_to_jump;

			tarvik_log(LOGLEVEL_WARNING,
					"item:\"%s\" logfile:\"%s\" skipping " TVK_FS_UI64 " bytes (from byte " TVK_FS_UI64
					" to byte " TVK_FS_UI64 ") to meet maxdelay",
					key, lf->filename, bytes_jumped, lf->processed_size, lf->processed_size + bytes_jumped);

			*mtime = lf->mtime;
			lf->processed_size += bytes_jumped;
			*lastlogsize = lf->processed_size;
			// A number other than 0 marks the file as dealt with, so process_logrt() does not open
			// a file that was jumped over completely.
			lf->seq = (*seq)++;
			bytes_to_jump -= bytes_jumped;
			*jumped_to = i;
		}

		// After the starting file the walk begins at index 0. It meets the starting file again,
		// but by then that file has nothing left to jump over.
		if (1 == first_pass)
		{
			first_pass = 0;
			i = 0;
		}
		else
			i++;
	}
}

// A jump by bytes can land inside a line. This moves lastlogsize to the start of a line, first
// searching forward to the end of the file and, if no line end is there, backward as far as
// min_size. The file's processed_size follows only on success.
static int adjust_position_after_jump(struct st_logfile *logfile, tvk_uint64_t *lastlogsize, tvk_uint64_t min_size,
		const char *encoding, char **err_msg)
{
	const char *cr, *lf, *p_end;
	char *p, *p_next, buf[JUMP_BLOCK_SIZE + 1];
	size_t szbyte;
	ssize_t nbytes;
	int fd, ret = FAIL;
	tvk_uint64_t lastlogsize_org = *lastlogsize, lastlogsize_aligned, seek_offset;
	const char *found = "NEWLINE NOT FOUND";

	find_cr_lf_szbyte(encoding, &cr, &lf, &szbyte);

	lastlogsize_aligned = *lastlogsize;

	if (1 < szbyte)
	{
		// Goes down to a character boundary: 1001 becomes 1000 with two-byte characters. Otherwise
		// the comparison by whole characters would miss the line ends.
		lastlogsize_aligned -= lastlogsize_aligned % szbyte;

		// Rounding down must not reach into data in front of min_size.
		if (lastlogsize_aligned < min_size)
			lastlogsize_aligned = min_size;
	}

	if (-1 == (fd = open_file_helper(logfile->filename, err_msg)))
		goto out;

	// forward: the next line end after the landing point
	for (seek_offset = lastlogsize_aligned;; seek_offset += (tvk_uint64_t)nbytes)
	{
		if ((off_t)-1 == lseek(fd, (off_t)seek_offset, SEEK_SET))
		{
			*err_msg = tvk_dsprintf(*err_msg, "Cannot set position to " TVK_FS_UI64 " in file \"%s\": %s",
					seek_offset, logfile->filename, tvk_strerror(errno));
			goto close;
		}

		if (-1 == (nbytes = read(fd, buf, JUMP_BLOCK_SIZE)))
		{
			*err_msg = tvk_dsprintf(
					*err_msg, "Cannot read from file \"%s\": %s", logfile->filename, tvk_strerror(errno));
			goto close;
		}

		// The landing point lies in the last line, which has no end yet. Its start is looked for
		// next, so that it can be read whole once it is complete.
		if (0 == nbytes)
			break;

		p_end = buf + nbytes;
		buf[nbytes] = '\0';

		if (NULL != buf_find_newline(buf, &p_next, p_end, cr, lf, szbyte))
		{
			*lastlogsize = seek_offset + (tvk_uint64_t)(p_next - buf);
			found = "NEWLINE FOUND";
			ret = SUCCEED;
			goto close;
		}

		// keep whole characters in the next block
		nbytes -= nbytes % (ssize_t)szbyte;

		// Less than one character is left at the end of the file; going on would read the same
		// bytes forever.
		if (0 == nbytes)
			break;
	}

	// backward: the start of the line the landing point lies in
	for (seek_offset = lastlogsize_aligned; seek_offset > min_size;)
	{
		tvk_uint64_t block_start;
		size_t want;
		char *last_next = NULL;

		// Blocks are taken from the landing point towards min_size, the last one cut to fit. From
		// 50000 with min_size 0 they are bytes 17232 to 50000 and then 0 to 17232.
		if (seek_offset - min_size < JUMP_BLOCK_SIZE)
			block_start = min_size;
		else
			block_start = seek_offset - JUMP_BLOCK_SIZE;

		want = (size_t)(seek_offset - block_start);

		if ((off_t)-1 == lseek(fd, (off_t)block_start, SEEK_SET))
		{
			*err_msg = tvk_dsprintf(*err_msg, "Cannot set position to " TVK_FS_UI64 " in file \"%s\": %s",
					block_start, logfile->filename, tvk_strerror(errno));
			goto close;
		}

		if (-1 == (nbytes = read(fd, buf, want)))
		{
			*err_msg = tvk_dsprintf(
					*err_msg, "Cannot read from file \"%s\": %s", logfile->filename, tvk_strerror(errno));
			goto close;
		}

		if (0 == nbytes)
		{
			*err_msg =
					tvk_dsprintf(*err_msg, "Unexpected end of file while reading file \"%s\"", logfile->filename);
			goto close;
		}

		// the last line end in the block: the line after it is the one the
		// landing point lies in
		p = buf;
		p_end = buf + nbytes;
		buf[nbytes] = '\0';

		// The search runs only forward, so the block is walked line by line and the last line end
		// met is kept.
		while (p < p_end && NULL != buf_find_newline(p, &p_next, p_end, cr, lf, szbyte))
		{
			last_next = p_next;
			p = p_next;
		}

		if (NULL != last_next)
		{
			*lastlogsize = block_start + (tvk_uint64_t)(last_next - buf);
			found = "NEWLINE FOUND";
			ret = SUCCEED;
			goto close;
		}

		seek_offset = block_start;
	}

	*lastlogsize = min_size;
	// No line end between min_size and the landing point: the line starts at min_size or before
	// it, so the position goes back there, which also counts as success.
	ret = SUCCEED;
close:
	if (SUCCEED != close_file_helper(fd, logfile->filename, err_msg))
		ret = FAIL;

	// The jump had stored the raw landing point in the file entry; it has to agree with the
	// adjusted lastlogsize, because both are used as the place to read from.
	if (SUCCEED == ret)
		logfile->processed_size = *lastlogsize;
out:
	tarvik_log(LOGLEVEL_DEBUG,
			"adjust_position_after_jump(): szbyte:" TVK_FS_SIZE_T " lastlogsize_org:" TVK_FS_UI64
			" lastlogsize_aligned:" TVK_FS_UI64 " (change " TVK_FS_I64 " bytes) lastlogsize_after:" TVK_FS_UI64
			" (change " TVK_FS_I64 " bytes) %s %s",
			szbyte, lastlogsize_org, lastlogsize_aligned,
			(tvk_int64_t)lastlogsize_aligned - (tvk_int64_t)lastlogsize_org, *lastlogsize,
			(tvk_int64_t)*lastlogsize - (tvk_int64_t)lastlogsize_aligned, found, NULL != *err_msg ? *err_msg : "");

	return ret;
}

static int jump_ahead(const char *key, struct st_logfile *logfiles, int logfiles_num, int *jump_from_to, int *seq,
		tvk_uint64_t *lastlogsize, int *mtime, const char *encoding, tvk_uint64_t bytes_to_jump, char **err_msg)
{
	tvk_uint64_t lastlogsize_org = *lastlogsize, min_size;
	int jumped_to;

	jump_remaining_bytes_logrt(
			key, logfiles, logfiles_num, *jump_from_to, seq, lastlogsize, mtime, bytes_to_jump, &jumped_to);

	// No file had unread bytes to jump over, so the positions are unchanged and need no adjusting.
	if (-1 == jumped_to)
		return SUCCEED;

	// Within the same file the backward search must stop at the old position, or lines already
	// processed would be read again. In another file it may go back to byte 0, and that file
	// becomes the one the caller starts with.
	if (*jump_from_to == jumped_to)
		min_size = lastlogsize_org;
	else
	{
		*jump_from_to = jumped_to;
		min_size = 0;
	}

	return adjust_position_after_jump(&logfiles[jumped_to], lastlogsize, min_size, encoding, err_msg);
}

// One check of the item: builds the new file list, carries over what is known from the old one,
// jumps ahead if the backlog would take longer than max_delay, then reads the files until a limit
// is reached or the list ends. Once the reading stage is reached the new list goes to the caller,
// even if the reading failed; on the earlier exits logfiles_new and logfiles_num_new are not
// touched.
int process_logrt(unsigned char flags, const char *filename, tvk_uint64_t *lastlogsize, int *mtime,
		tvk_uint64_t *lastlogsize_sent, int *mtime_sent, unsigned char *skip_old_data, int *big_rec, int *use_ino,
		char **err_msg, struct st_logfile *logfiles_old, int logfiles_num_old, struct st_logfile **logfiles_new,
		int *logfiles_num_new, const char *encoding, const tvk_vector_ptr_t *regexps, const char *pattern,
		const char *output_template, int *p_count, int *s_count, tvk_process_value_func_t process_value,
		const char *server, unsigned short port, const char *hostname, const char *key, int *jumped,
		float max_delay, double *start_time, tvk_uint64_t *processed_bytes,
		tvk_log_rotation_options_t rotation_type, const char *persistent_file_name,
		tvk_vector_pre_persistent_t *prep_vec)
{
	// seq starts at 1 because 0 in a file entry means that the file was not visited in this check.
	int i, start_idx, ret = FAIL, logfiles_num = 0, logfiles_alloc = 0, seq = 1, from_first_file = 1,
					  limit_reached = 0, res;
	struct st_logfile *logfiles = NULL;
	tvk_uint64_t processed_bytes_sum = 0;
	log_read_t r;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() flags:0x%02x filename:'%s' lastlogsize:" TVK_FS_UI64 " mtime:%d", __func__,
			(unsigned int)flags, filename, *lastlogsize, *mtime);

	adjust_mtime_to_clock(mtime);

	if (SUCCEED !=
			(res = make_logfile_list(
					 flags, filename, *mtime, &logfiles, &logfiles_alloc, &logfiles_num, use_ino, err_msg)))
	{
		if (TVK_NO_FILE_ERROR == res)
		{
			if (1 == *skip_old_data)
			{
				*skip_old_data = 0;
				tarvik_log(LOGLEVEL_DEBUG, "%s(): no files, setting skip_old_data to 0", __func__);
			}

			// With neither old nor new files the remembered offset belongs to no file, so the
			// first one to appear is to be read from its beginning.
			if (0 != (ACTIVE_FLAG_LOGRT & flags) && 0 == logfiles_num_old)
				*lastlogsize = 0;

			if (0 != (ACTIVE_FLAG_LOGRT & flags))
			{
				// no file yet is no error for a directory
				ret = SUCCEED;
			}
		}

		goto out;
	}

	if (0 == logfiles_num)
	{
		ret = SUCCEED;
		goto out;
	}

	start_idx = 0;

	if (1 == *skip_old_data)
		skip_old_data_in_list(logfiles, logfiles_num, &seq, &start_idx);

	if (SUCCEED !=
			update_new_list_from_old(rotation_type, logfiles_old, logfiles_num_old, logfiles, logfiles_num,
					*use_ino, &seq, &start_idx, lastlogsize, err_msg))
	{
		// The list is not handed over on this path, so it has to be freed here.
		destroy_logfile_list(&logfiles, &logfiles_alloc, &logfiles_num);
		goto out;
	}

	if (TVK_LOG_ROTATION_LOGCPT == rotation_type && 1 < logfiles_num)
		ensure_order_if_mtimes_equal(logfiles_old, logfiles, logfiles_num, *use_ino, &start_idx);

	if (TVK_CHECK_LOG_LEVEL(LOGLEVEL_DEBUG))
	{
		tarvik_log(LOGLEVEL_DEBUG, "%s() old file list:", __func__);

		if (NULL != logfiles_old)
			print_logfile_list(logfiles_old, logfiles_num_old);
		else
			tarvik_log(LOGLEVEL_DEBUG, "   file list empty");

		tarvik_log(LOGLEVEL_DEBUG, "%s() new file list: (mtime:%d lastlogsize:" TVK_FS_UI64 " start_idx:%d)",
				__func__, *mtime, *lastlogsize, start_idx);

		if (NULL != logfiles)
			print_logfile_list(logfiles, logfiles_num);
		else
			tarvik_log(LOGLEVEL_DEBUG, "   file list empty");
	}

	ret = SUCCEED;

	if (0.0f < max_delay)
	{
		// start_time is nonzero only if the previous check stopped at a limit with work possibly
		// left. After a check that got through the whole list there is no backlog to measure and
		// no jump is considered.
		if (0.0 != *start_time)
		{
			tvk_uint64_t remaining_bytes = 0;

			for (i = 0; i < logfiles_num; i++)
			{
				if (logfiles[i].size > logfiles[i].processed_size)
					remaining_bytes += logfiles[i].size - logfiles[i].processed_size;
			}

			if (0 != remaining_bytes)
			{
				// processed_bytes still holds the amount read by the previous check, and the time
				// runs from the start of that check, so the pause between the checks counts too.
				double delay = calculate_delay(*processed_bytes, remaining_bytes, tvk_time() - *start_time);

				if ((double)max_delay < delay)
				{
					// Jumps over just enough for the rest to fit: with 10,000,000 bytes remaining,
					// a delay of 20 s and a maximum of 15 s, 10,000,000 * 5 / 20 = 2,500,000 bytes
					// are skipped, and the other 7,500,000 take 15 s.
					tvk_uint64_t bytes_to_jump =
							(tvk_uint64_t)((double)remaining_bytes * (delay - (double)max_delay) / delay);

					if (SUCCEED ==
							(ret = jump_ahead(key, logfiles, logfiles_num, &start_idx, &seq, lastlogsize, mtime,
									 encoding, bytes_to_jump, err_msg)))
					{
						*jumped = 1;
					}
				}
			}
		}

		*start_time = tvk_time();
	}

	memset(&r, 0, sizeof(r));
	r.flags = flags;
	r.lastlogsize = lastlogsize;
	r.mtime = mtime;
	r.lastlogsize_sent = lastlogsize_sent;
	r.mtime_sent = mtime_sent;
	r.big_rec = big_rec;
	r.encoding = encoding;
	r.regexps = regexps;
	r.pattern = pattern;
	r.output_template = output_template;
	r.p_count = p_count;
	r.s_count = s_count;
	r.process_value = process_value;
	r.server = server;
	r.port = port;
	r.hostname = hostname;
	r.key = key;
	r.persistent_file_name = persistent_file_name;
	r.prep_vec = prep_vec;

	// The visiting order is start_idx and then the list from 0: with four files and start_idx 2 it
	// is 2, 0, 1, 3. A jump may have moved start_idx.
	i = start_idx;

	while (i < logfiles_num)
	{
		struct st_logfile *lf = &logfiles[i];

		// the start file is visited once, also when the loop comes back
		// to the first file
		if ((1 == from_first_file || i != start_idx) && 0 == lf->incomplete &&
				(lf->size != lf->processed_size || 0 == lf->seq))
		{
			tvk_uint64_t seek_offset, file_processed_bytes = 0;
			int read_file = 1;

			*mtime = lf->mtime;

			if (start_idx != i)
				*lastlogsize = lf->processed_size;
			else if (*lastlogsize > lf->size)
			{
				int j;

				// another file of the same time may be the one read so far
				for (j = 0; j < logfiles_num; j++)
				{
					if (i != j && logfiles[j].mtime == lf->mtime && *lastlogsize <= logfiles[j].size)
						break;
				}

				// No other file of this time is long enough for the remembered offset, so the
				// position recorded for this file is used.
				if (j == logfiles_num)
					*lastlogsize = lf->processed_size;
			}

			if (0 != *skip_old_data)
			{
				// Starting at the current size leaves the existing lines unread. process_log()
				// clears the flag after its seek, so files read later in this check start from
				// their own offset.
				seek_offset = lf->size;
				tarvik_log(LOGLEVEL_DEBUG, "skipping old data in filename:'%s' to seek_offset:" TVK_FS_UI64,
						lf->filename, seek_offset);
			}
			else
				seek_offset = *lastlogsize;

			if (TVK_LOG_ROTATION_LOGCPT == rotation_type)
			{
				tvk_uint64_t max_processed = max_processed_size_in_copies(logfiles, logfiles_num, i);

				if (max_processed > seek_offset)
				{
					lf->processed_size = (lf->size < max_processed ? lf->size : max_processed);

					if (lf->processed_size == lf->size)
					{
						*lastlogsize = max_processed;
						read_file = 0;
					}
				}
			}

			if (1 == read_file)
			{
				r.logfile = lf;
				r.prep_idx = -1;

				// after a failed jump the first file read decides the result
				if (SUCCEED != ret)
					tvk_free(*err_msg);

				ret = process_log(&r, skip_old_data, seek_offset, &file_processed_bytes, err_msg);

				lf->processed_size = *lastlogsize;

				// The file may have grown between listing and reading. The size is raised to
				// match, so that processed_size does not exceed it.
				if (lf->size < *lastlogsize)
					lf->size = *lastlogsize;

				lf->seq = seq++;
			}

			if (TVK_LOG_ROTATION_LOGCPT == rotation_type && 1 < logfiles_num && i < logfiles_num - 1)
				handle_multiple_copies(logfiles, logfiles_num, i);

			if (SUCCEED != ret)
				break;

			if (0.0f < max_delay)
				processed_bytes_sum += file_processed_bytes;

			if (0 >= *p_count || 0 >= *s_count)
			{
				// Remembered so that start_time survives this check and the next one can estimate
				// the delay.
				limit_reached = 1;
				break;
			}
		}

		if (1 == from_first_file)
		{
			from_first_file = 0;
			i = 0;
		}
		else
			i++;
	}

	if (TVK_LOG_ROTATION_LOGCPT == rotation_type && 1 < logfiles_num)
		delay_update_if_copies(logfiles, logfiles_num, mtime, lastlogsize);

	refresh_logfile_fingerprints(logfiles, logfiles_num);

	*logfiles_new = logfiles;
	*logfiles_num_new = logfiles_num;
out:
	if (0.0f < max_delay)
	{
		if (SUCCEED == ret)
			*processed_bytes = processed_bytes_sum;

		// After a failure or a complete pass the time measurement is dropped, so the next check
		// does not consider a jump.
		if (SUCCEED != ret || 0 == limit_reached)
			*start_time = 0.0;
	}

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(ret));

	return ret;
}
