#ifndef TARVIK_TVKSTR_H
#define TARVIK_TVKSTR_H

// Further text and value functions: escaping, shortening for display, simple
// parsing of booleans and numbers, sorted arrays of 64-bit identifiers, and
// the values of the old XML-like agent reply.  Included by common.h.
//
// Implemented in src/libs/tvkcommon/: str_extra.cpp, values.cpp, xml.cpp.

#include "tvktypes.h"

#include <stdarg.h>
#include <time.h>

// Growing buffer (as tvk_strncpy_alloc) of n raw bytes, NULs included; the
// first allocation is n + 1 bytes; the text stays terminated.
void tvk_str_memcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n);

// a new heap string with every occurrence of sub_str1, found left to right
// without overlap, replaced by sub_str2; a copy when there is none (or
// sub_str1 is empty)
char *string_replace(const char *str, const char *sub_str1, const char *sub_str2);

// Replaces bytes l to *r (both included) of the heap string *data by value
// and sets *r to the index of the last byte of value (l - 1, modulo the size
// type, for an empty value).
void tvk_replace_string(char **data, size_t l, size_t *r, const char *value);

// tvk_rtrim, then tvk_ltrim
void tvk_lrtrim(char *str, const char *charlist);

// in place: deletes every character of charlist
void tvk_remove_chars(char *str, const char *charlist);

// a heap copy with tab, LF and CR written as \t, \n and \r
char *tvk_str_printable_dyn(const char *text);

// formats as tvk_dvsprintf and appends the result to dest as tvk_strdcat
char *tvk_strdcatf(char *dest, const char *f, ...) __tvk_attr_format_printf(2, 3);

// a heap copy (tvk_dyn_) or a copy into dst of len bytes with a backslash
// before every character of charlist; tvk_escape_string gives FAIL, and leaves
// dst alone, when the result and its terminator do not fit
char *tvk_dyn_escape_string(const char *src, const char *charlist);
int tvk_escape_string(char *dst, size_t len, const char *src, const char *charlist);

// heap copies of what comes before and after the first delimiter; without
// one, *left is a copy of src and *right null
void tvk_strsplit(const char *src, char delimiter, char **left, char **right);

// A heap copy of the first len bytes of text in *value.  A text starting with
// '"' must be one quoted string ending exactly at len, with backslash-quote
// and backslash-backslash as its only escapes, which are resolved; otherwise
// FAIL and *value is untouched.
int tvk_str_extract(const char *text, size_t len, char **value);

// 'major.minor[.patch]' as major * 65536 + minor, or -1 without a '.'; the
// text is cut at its first two dots
int tvk_get_component_version(char *value);

// Display forms counted in UTF-8 characters: val (or key) itself when it has
// at most char_max characters, when it cannot be shortened or when buf_len
// bytes cannot hold the shortened form; otherwise that form in buf, with
// "..." where text was left out.  tvk_truncate_value keeps the first
// char_max - 3 characters (and returns val for a char_max below 3);
// tvk_truncate_itemkey keeps the key's parameters or their brackets.
const char *tvk_truncate_value(const char *val, size_t char_max, char *buf, size_t buf_len);
const char *tvk_truncate_itemkey(const char *key, size_t char_max, char *buf, size_t buf_len);

// texts in static buffers that the next call of the same function
// overwrites: "1d 2h 3m 4s" (leading zero parts left out), and the local date
// "YYYY.MM.DD" and time "hh:mm:ss"
const char *tvk_age2str(int age);
const char *tvk_date2str(time_t date);
const char *tvk_time2str(time_t time);

#define TVK_FLAG_DOUBLE_PLAIN 0x00
#define TVK_FLAG_DOUBLE_SUFFIX 0x01

// SUCCEED for an optional '-', a number (tvk_number_parse) and, with
// TVK_FLAG_DOUBLE_SUFFIX, one optional letter of "KMGTsmhdw", and nothing else
int is_double_suffix(const char *str, unsigned char flags);

// the text's value times the factor of its last character (suffix2factor)
double str2double(const char *str);

// A number gives 1 when not zero, else 0; a word (at most 15 characters, any
// case) of "true,t,yes,y,on,up,running,enabled,available,ok,master" gives 1,
// one of "false,f,no,n,off,down,unused,disabled,unavailable,err,slave" 0;
// anything else FAIL.
int is_boolean(const char *str, tvk_uint64_t *value);

// at least one octal (hexadecimal) digit and nothing else, spaces around them
// allowed
int is_uoct(const char *str);
int is_uhex(const char *str);

// pairs of hexadecimal digits, each followed by the end, one space or one LF
int is_hex_string(const char *str);

// after leading spaces and an optional sign comes a digit
int is_int_prefix(const char *str);

// In a sorted array of num elements of sz bytes each, starting with their
// uint64 key: the index of id, or where it would be inserted.
int get_nearestindex(const void *p, size_t sz, int num, tvk_uint64_t id);

// Sorted arrays of distinct identifiers.  uint64_array_add inserts value unless
// it is there and returns its index; a full array grows by alloc_step
// elements, and an alloc_step of 0 then ends the process with "Unable to
// reallocate buffer".
int uint64_array_add(tvk_uint64_t **values, int *alloc, int *num, tvk_uint64_t value, int alloc_step);
int uint64_array_exists(const tvk_uint64_t *values, int num, tvk_uint64_t value);
void uint64_array_remove(tvk_uint64_t *values, int *num, const tvk_uint64_t *rm_values, int rm_num);

// in place: every character that is not a host name character becomes '_'
void make_hostname(char *host);

// the interface (INTERFACE_TYPE_*) an item type is polled through, 0 for none
unsigned char get_interface_type_by_item_type(unsigned char type);

// Sets *data to the text between the first "<tag>" and the first "</tag>"
// of xml: up to 16383 bytes in one static buffer that the next call
// overwrites, a longer text in a heap block.  FAIL when either tag is missing
// or the closing one comes first.  xml_free_data_dyn frees a heap result (not
// the static buffer) and clears the pointer.
int xml_get_data_dyn(const char *xml, const char *tag, char **data);
void xml_free_data_dyn(char **data);

// Fills each buffer (at most its length - 1 bytes, terminated) with the
// Base64-decoded contents of the tags "host", "key", "data", "lastlogsize",
// "timestamp", "source" and "severity"; a missing tag leaves its buffer empty.
// FAIL when host, key or data is missing.  Every buffer must be given, with a
// length of at least 1.
int comms_parse_response(const char *xml, char *host, int host_len, char *key, int key_len, char *data,
		int data_len, char *lastlogsize, int lastlogsize_len, char *timestamp, int timestamp_len, char *source,
		int source_len, char *severity, int severity_len);

#endif
