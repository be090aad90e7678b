#ifndef TARVIK_LOGFILES_H
#define TARVIK_LOGFILES_H

// The file list of a log item: listing, fingerprints, and the matching of a
// new list against the previous one so that processed positions survive
// renames, copies and truncations.

#include "common.h"
#include "md5.h"

// at most this many bytes are fingerprinted at either end of a file
#define TVK_MAX_MD5_BLOCK_SIZE 512

// one listed file
struct st_logfile
{
	char *filename;
	int mtime;
	int seq; // order of processing in this list; 0 while not processed
	int retry; // 1 after the mtime changed while the size did not
	int incomplete; // 1 when the last record processed lacked its line end
	int copy_of; // index in the previous list of the original; -1 none
	tvk_uint64_t dev;
	tvk_uint64_t ino_lo;
	tvk_uint64_t ino_hi; // always 0 on this platform
	tvk_uint64_t size;
	tvk_uint64_t processed_size;
	int md5_block_size; // -1 while not computed
	md5_byte_t first_block_md5[MD5_DIGEST_SIZE];
	tvk_uint64_t last_block_offset;
	md5_byte_t last_block_md5[MD5_DIGEST_SIZE];
};

#endif
