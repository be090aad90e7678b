#ifndef TARVIK_LOGFILES_H
#define TARVIK_LOGFILES_H

// The file list of a log item: listing, fingerprints, and the matching of a
// new list against the previous one so that processed positions survive
// renames, copies and truncations.
//
// Implemented in src/tarvik_agent/logfiles/logfile_list.cpp.

#include "common.h"
#include "md5.h"
#include "active.h"
#include "tvkalgo.h"

#include <sys/stat.h>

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

// the result of listing when there is no file to read
#define TVK_NO_FILE_ERROR 3

// how a rotated file is recognised
typedef enum
{
	TVK_LOG_ROTATION_LOGRT = 0, // renamed (logrt's default)
	TVK_LOG_ROTATION_LOGCPT, // copied, then the original truncated
	TVK_LOG_ROTATION_REREAD, // log's default: a new mtime with the same size means a new file
	TVK_LOG_ROTATION_NO_REREAD // such a file is the same file
} tvk_log_rotation_options_t;

// flags: the item's ACTIVE_FLAG_LOG or ACTIVE_FLAG_LOGRT (active.h).
// SUCCEED, FAIL or TVK_NO_FILE_ERROR; the new list is freed unless SUCCEED.
int make_logfile_list(unsigned char flags, const char *filename, int mtime, struct st_logfile **logfiles,
		int *logfiles_alloc, int *logfiles_num, int *use_ino, char **err_msg);
void add_logfile(struct st_logfile **logfiles, int *logfiles_alloc, int *logfiles_num, const char *filename,
		const struct stat *st);
void destroy_logfile_list(struct st_logfile **logfiles, int *logfiles_alloc, int *logfiles_num);
void print_logfile_list(const struct st_logfile *logfiles, int logfiles_num);

int open_file_helper(const char *pathname, char **err_msg);
int close_file_helper(int fd, const char *pathname, char **err_msg);

// fingerprints
int file_part_md5(int f, size_t offset, int length, md5_byte_t *md5buf, const char *filename, char **err_msg);
int files_have_same_blocks_md5(const struct st_logfile *log1, const struct st_logfile *log2);
int compare_file_places(const struct st_logfile *old_file, const struct st_logfile *new_file, int use_ino);
int examine_md5_and_place(const md5_byte_t *buf1, const md5_byte_t *buf2, size_t size, int is_same_place);
// rehashes files fingerprinted while shorter than a full block
void refresh_logfile_fingerprints(struct st_logfile *logfiles, int logfiles_num);

// Matching of the previous list against a new one.  The matrix has a row per
// old file and a column per new file: '0' not the same file, '1' the same,
// '2' a copy.
int create_old2new_and_copy_of(tvk_log_rotation_options_t rotation_type, struct st_logfile *old_files, int num_old,
		struct st_logfile *new_files, int num_new, int use_ino, char **old2new, char **err_msg);
void resolve_old2new(char *old2new, int num_old, int num_new);
void transfer_for_rotate(const struct st_logfile *logfiles_old, int idx, struct st_logfile *logfiles,
		int logfiles_num, const char *old2new, int *seq);
void transfer_for_copytruncate(const struct st_logfile *logfiles_old, int idx, struct st_logfile *logfiles,
		int logfiles_num, const char *old2new, int *seq);
int update_new_list_from_old(tvk_log_rotation_options_t rotation_type, struct st_logfile *logfiles_old,
		int logfiles_num_old, struct st_logfile *logfiles, int logfiles_num, int use_ino, int *seq, int *start_idx,
		tvk_uint64_t *lastlogsize, char **err_msg);
// content present before the first check: every file but the last counts as
// processed, reading starts at the last
void skip_old_data_in_list(struct st_logfile *logfiles, int logfiles_num, int *seq, int *start_idx);
int find_last_processed_file_in_logfiles_list(const struct st_logfile *logfiles, int logfiles_num);

// copy-and-truncate bookkeeping around the reading
void ensure_order_if_mtimes_equal(const struct st_logfile *logfiles_old, struct st_logfile *logfiles,
		int logfiles_num, int use_ino, int *start_idx);
tvk_uint64_t max_processed_size_in_copies(const struct st_logfile *logfiles, int logfiles_num, int i);
void handle_multiple_copies(struct st_logfile *logfiles, int logfiles_num, int i);
void delay_update_if_copies(struct st_logfile *logfiles, int logfiles_num, int *mtime, tvk_uint64_t *lastlogsize);

// Reading of the listed files, implemented in
// src/tarvik_agent/logfiles/logfiles.cpp, and the check of a log item, in
// src/tarvik_agent/logfiles/log_check.cpp.

struct tvk_pre_persistent; // persistent_state.h

// the first line end at or after p, *p_next at the start of the next line;
// null when the chunk up to p_end holds none; *p_end must be a zero byte
char *buf_find_newline(char *p, char **p_next, const char *p_end, const char *cr, const char *lf, size_t szbyte);
// 1 match, 0 none, FAIL with "cannot compile regular expression"
int tvk_match_log_rec(const tvk_vector_ptr_t *regexps, const char *value, const char *pattern,
		const char *output_template, char **output, char **err_msg);

int process_logrt(unsigned char flags, const char *filename, tvk_uint64_t *lastlogsize, int *mtime,
		tvk_uint64_t *lastlogsize_sent, int *mtime_sent, unsigned char *skip_old_data, int *big_rec, int *use_ino,
		char **err_msg, struct st_logfile *logfiles_old, int logfiles_num_old, struct st_logfile **logfiles_new,
		int *logfiles_num_new, const char *encoding, const tvk_vector_ptr_t *regexps, const char *pattern,
		const char *output_template, int *p_count, int *s_count, tvk_process_value_func_t process_value,
		const char *server, unsigned short port, const char *hostname, const char *key, int *jumped,
		float max_delay, double *start_time, tvk_uint64_t *processed_bytes,
		tvk_log_rotation_options_t rotation_type, const char *persistent_file_name,
		tvk_vector<struct tvk_pre_persistent> *prep_vec);

// One check of a log, logrt, log.count or logrt.count item.  SUCCEED also
// for the first two processing failures in a row; FAIL with *error.
int process_log_check(const char *server, unsigned short port, const tvk_vector_ptr_t *regexps,
		TVK_ACTIVE_METRIC *metric, tvk_process_value_func_t process_value_cb, tvk_uint64_t *lastlogsize_sent,
		int *mtime_sent, char **error, tvk_vector<struct tvk_pre_persistent> *prep_vec);

#endif
