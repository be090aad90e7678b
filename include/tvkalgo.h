#ifndef TARVIK_TVKALGO_H
#define TARVIK_TVKALGO_H

// Vectors of the base library, the default memory, compare and free
// functions handed to them, and the hash and integer helpers.
//
// Implemented in src/libs/tvkalgo/: algodefs.cpp, vector.cpp (the named
// vector instances).

#include "tvktypes.h"
#include "tvkvector.h"

typedef uint32_t tvk_hash_t;

typedef struct
{
	void *first;
	void *second;
} tvk_ptr_pair_t;

typedef struct
{
	tvk_uint64_t first;
	tvk_uint64_t second;
} tvk_uint64_pair_t;

// default memory functions: the allocation wrappers, which never return null
void *tvk_default_mem_malloc_func(void *old, size_t size);
void *tvk_default_mem_realloc_func(void *old, size_t size);
void tvk_default_mem_free_func(void *ptr);

// element destructors for clear_ext
void tvk_str_free(char *data);
void tvk_ptr_free(void *data);

// compare functions; d1 and d2 point at vector elements
int tvk_default_int_compare_func(const void *d1, const void *d2);
int tvk_default_uint64_compare_func(const void *d1, const void *d2);
int tvk_default_uint64_ptr_compare_func(const void *d1, const void *d2);
int tvk_default_str_compare_func(const void *d1, const void *d2);
int tvk_default_ptr_compare_func(const void *d1, const void *d2);
int tvk_default_uint64_pair_compare_func(const void *d1, const void *d2);

// hash functions
tvk_hash_t tvk_hash_modfnv(const void *data, size_t len, tvk_hash_t seed);
tvk_hash_t tvk_hash_lookup2(const void *data, size_t len, tvk_hash_t seed);
tvk_hash_t tvk_hash_murmur2(const void *data, size_t len, tvk_hash_t seed);
tvk_hash_t tvk_hash_sdbm(const void *data, size_t len, tvk_hash_t seed);
tvk_hash_t tvk_hash_djb2(const void *data, size_t len, tvk_hash_t seed);
tvk_hash_t tvk_hash_splittable64(const void *data);

tvk_hash_t tvk_default_ptr_hash_func(const void *data);
tvk_hash_t tvk_default_string_hash_func(const void *data);
tvk_hash_t tvk_default_uint64_pair_hash_func(const void *data);

// integer helpers
int is_prime(int n);
int next_prime(int n);
uint32_t tvk_isqrt32(uint32_t value);

TVK_VECTOR_DECL(uint64, tvk_uint64_t);
TVK_PTR_VECTOR_DECL(str, char *);
TVK_PTR_VECTOR_DECL(ptr, void *);
TVK_VECTOR_DECL(ptr_pair, tvk_ptr_pair_t);
TVK_VECTOR_DECL(uint64_pair, tvk_uint64_pair_t);

#endif
