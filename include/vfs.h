#ifndef TARVIK_VFS_H
#define TARVIK_VFS_H

// File and directory items, the line reading that understands multi-byte
// encodings (log monitoring reads with it too) and the entry-type vocabulary
// the two item groups share.
//
// Implemented in src/libs/tvksysinfo/common/: file.cpp, dir.cpp.

#include "module.h"
#include "tvkregexp.h"
#include "tvktypes.h"

#include <stdio.h>
#include <sys/stat.h>

// a file's time stamps in seconds since the epoch
typedef struct
{
	tvk_int64_t modification_time;
	tvk_int64_t access_time;
	tvk_int64_t change_time;
} tvk_file_time_t;

// Line-end patterns and character width for an encoding name (compared
// without regard to case); one-byte patterns for an empty or unknown name.
void find_cr_lf_szbyte(const char *encoding, const char **cr, const char **lf, size_t *szbyte);

// The length of the first line in the next count bytes of fd, its line end
// included, leaving the file position just after it; 0 at the end of the
// file, -1 on an error.  A line longer than count comes back in pieces of
// count bytes.
int tvk_read(int fd, char *buf, size_t count, const char *encoding);

// SUCCEED, or FAIL with errno set when the file status cannot be read
int tvk_get_file_time(const char *path, tvk_file_time_t *time);

// SUCCEED when path (links followed) is a regular file
int tvk_is_regular_file(const char *path);

// fgets repeated while it is interrupted before reading anything
char *tvk_fgets(char *buffer, int size, FILE *fp);

// The POSIX cksum CRC: the running CRC (0 at the start) after len more bytes,
// and the final value after the length octets of the whole input.
uint32_t tvk_cksum_update(uint32_t crc, const unsigned char *buf, size_t len);
uint32_t tvk_cksum_final(uint32_t crc, tvk_uint64_t length);

int VFS_FILE_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FILE_TIME(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FILE_EXISTS(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FILE_CONTENTS(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FILE_REGEXP(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FILE_REGMATCH(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FILE_MD5SUM(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FILE_CKSUM(AGENT_REQUEST *request, AGENT_RESULT *result);

// entry type bits of the directory walk and vfs.file.exists
#define TVK_FT_FILE 0x001
#define TVK_FT_DIR 0x002
#define TVK_FT_SYM 0x004
#define TVK_FT_SOCK 0x008
#define TVK_FT_BDEV 0x010
#define TVK_FT_CDEV 0x020
#define TVK_FT_FIFO 0x040
#define TVK_FT_ALL 0x080
#define TVK_FT_DEV 0x100
#define TVK_FT_ALLMASK 0x07F
#define TVK_FT_DEV2 0x030

// The bits of a type list (parsed like item key parameters, so quoting
// applies): 0 for a null or empty list, or -1 with "Invalid type \"%s\"." set.
int tvk_etypes_to_mask(const char *etypes, AGENT_RESULT *result);

// the type bit of a file status
int tvk_stat_type_bit(const struct stat *st);

// one directory waiting to be read
typedef struct
{
	int depth;
	char *path;
} tvk_directory_item_t;

// identity of a multiply-linked regular file already counted
typedef struct
{
	tvk_uint64_t st_dev;
	tvk_uint64_t st_ino;
} tvk_file_descriptor_t;

int filename_matches(const char *fname, const tvk_regexp_t *regex_incl, const tvk_regexp_t *regex_excl);
int queue_directory(tvk_vector_ptr_t *list, char *path, int depth, int max_depth);
int compare_descriptors(const void *file_a, const void *file_b);
int parse_size_parameter(char *text, tvk_uint64_t *size_out);
int parse_age_parameter(char *text, tvk_int64_t *time_out, tvk_int64_t now);
int prepare_common_parameters(const AGENT_REQUEST *request, AGENT_RESULT *result, tvk_regexp_t **regex_incl,
		tvk_regexp_t **regex_excl, tvk_regexp_t **regex_excl_dir, int *max_depth, char **dir, struct stat *status,
		int depth_param, int excl_dir_param, int param_count);
void regex_incl_excl_free(tvk_regexp_t *regex_incl, tvk_regexp_t *regex_excl, tvk_regexp_t *regex_excl_dir);
void list_vector_destroy(tvk_vector_ptr_t *list);

int vfs_dir_size(AGENT_REQUEST *request, AGENT_RESULT *result);
int vfs_dir_count(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_DIR_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_DIR_COUNT(AGENT_REQUEST *request, AGENT_RESULT *result);

#endif
