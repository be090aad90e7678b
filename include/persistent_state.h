#ifndef TARVIK_PERSISTENT_STATE_H
#define TARVIK_PERSISTENT_STATE_H

// The state files that let a log item resume where the server last received
// data: their names, directories, format, the records waiting for the
// server's confirmation, and the files of items no longer monitored.
//
// Implemented in src/tarvik_agent/logfiles/persistent_state.cpp.

#include "common.h"
#include "logfiles.h"
#include "tvkalgo.h"

#include <time.h>

// a position waiting for the server's confirmation of the values behind it
typedef struct tvk_pre_persistent
{
	char *key_orig; // the record's identity
	char *persistent_file_name;
	char *filename; // null when only a position is known
	int mtime;
	int seq;
	int incomplete;
	int copy_of;
	tvk_uint64_t dev;
	tvk_uint64_t ino_lo;
	tvk_uint64_t ino_hi;
	tvk_uint64_t size;
	tvk_uint64_t processed_size;
	int md5_block_size;
	md5_byte_t first_block_md5[MD5_DIGEST_SIZE];
	tvk_uint64_t last_block_offset;
	md5_byte_t last_block_md5[MD5_DIGEST_SIZE];
} tvk_pre_persistent_t;

// the state file of an item that is no longer in the item list
typedef struct
{
	char *key_orig;
	time_t not_received_time; // when the item was last missed
	char *persistent_file_name;
} tvk_persistent_inactive_t;

TVK_VECTOR_DECL(pre_persistent, tvk_pre_persistent_t);
TVK_VECTOR_DECL(persistent_inactive, tvk_persistent_inactive_t);

int tvk_pre_persistent_compare_func(const void *d1, const void *d2);
int tvk_persistent_inactive_compare_func(const void *d1, const void *d2);

// the MD5 digest of str in hexadecimal followed by its length in decimal
char *str2file_name_part(const char *str);

char *active_server2dir_name_part(const char *server, unsigned short port);
char *make_persistent_server_directory_name(const char *base_path, const char *server, unsigned short port);

// The server's directory below base_path, created when missing; null with
// *error when it cannot be used safely.
char *tvk_create_persistent_server_directory(
		const char *base_path, const char *server, unsigned short port, char **error);
char *tvk_make_persistent_file_name(const char *persistent_server_dir, const char *item_key);

int tvk_read_persistent_file(const char *filename, char *buf, size_t buf_size, char **err_msg);
int tvk_restore_file_details(const char *str, struct st_logfile **logfiles, int *logfiles_num,
		tvk_uint64_t *processed_size, int *mtime, char **err_msg);

// Replaces the file's content with data; on failure the file keeps what it
// held.
int tvk_write_persistent_file(const char *filename, const char *data, char **error);
void tvk_write_persistent_files(tvk_vector_pre_persistent_t *prep_vec);
void tvk_clean_pre_persistent_elements(tvk_vector_pre_persistent_t *prep_vec);
int tvk_remove_persistent_file(const char *pathname, char **error);

int tvk_find_or_create_prep_vec_element(
		tvk_vector_pre_persistent_t *prep_vec, const char *key, const char *persistent_file_name);
// drops the pending record of key, so that an item whose key changed does not
// write its old file again
void tvk_remove_prep_vec_element(tvk_vector_pre_persistent_t *prep_vec, const char *key);
void tvk_init_prep_vec_data(const struct st_logfile *logfile, tvk_pre_persistent_t *prep_vec_elem);
void tvk_update_prep_vec_data(
		const struct st_logfile *logfile, tvk_uint64_t processed_size, tvk_pre_persistent_t *prep_vec_elem);

void tvk_add_to_persistent_inactive_list(
		tvk_vector_persistent_inactive_t *inactive_vec, const char *key, const char *filename);
void tvk_remove_from_persistent_inactive_list(tvk_vector_persistent_inactive_t *inactive_vec, const char *key);
void tvk_remove_inactive_persistent_files(tvk_vector_persistent_inactive_t *inactive_vec);
// the same for a given current time
void tvk_remove_inactive_persistent_files_at(tvk_vector_persistent_inactive_t *inactive_vec, time_t now);

#endif
