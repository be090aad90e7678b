/*
 * Keeps elements in one contiguous block with a used count, a capacity and the three memory
 * functions chosen at creation. Creation allocates nothing: the first append or reserve obtains
 * the block, and later growth may move it, so pointers into values do not survive an append.
 * bsearch, lsearch, nearestindex, setdiff and uniq expect a vector already sorted with the same
 * compare function, while search takes any order. Compare functions receive pointers to elements,
 * so for a vector of pointers they get a pointer to a pointer. Memory that elements point to is
 * released only by clear_ext; the other removals merely forget it.
 */
#ifndef TARVIK_TVKVECTOR_H
#define TARVIK_TVKVECTOR_H

// The generic growable array.  One template carries every operation; each
// element type gets its named C-shaped instance through TVK_VECTOR_DECL in a
// header and TVK_VECTOR_IMPL in exactly one source file (TVK_PTR_VECTOR_* add
// clear_ext for vectors whose elements own memory).  Elements are moved with
// memcpy/memmove and sorted with qsort, so they must be plain data.
//
// The template is complete here; tvk_vector_bad_index is implemented in
// src/libs/tvkalgo/vector.cpp.

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <type_traits>

// Takes an old pointer like the realloc function does; ensure_free_space passes NULL there because
// a first block replaces nothing.
typedef void *(*tvk_mem_malloc_func_t)(void *old, size_t size);
typedef void *(*tvk_mem_realloc_func_t)(void *old, size_t size);
typedef void (*tvk_mem_free_func_t)(void *ptr);
typedef int (*tvk_compare_func_t)(const void *d1, const void *d2);

template <typename T> struct tvk_vector
{
	// NULL until the first allocation; ensure_free_space uses that, not the capacity, to recognise
	// a vector without a block.
	T *values;
	int values_num;
	// Capacity in elements, not bytes; slots from values_num up to it are uninitialised.
	int values_alloc;
	tvk_mem_malloc_func_t mem_malloc_func;
	tvk_mem_realloc_func_t mem_realloc_func;
	tvk_mem_free_func_t mem_free_func;
};

// Logs the critical message and ends the process with exit status 1.
[[noreturn]] void tvk_vector_bad_index(int index);

namespace tvk_vector_impl
{

// Guarantees room for one more element. Capacity starts at 32 and then grows by half, 32 to 48 to
// 72 to 108, so repeated appends rarely reallocate.
template <typename T> inline void ensure_free_space(tvk_vector<T> *vector)
{
	if (NULL == vector->values)
	{
		vector->values_num = 0;
		vector->values_alloc = 32;
		vector->values = static_cast<T *>(vector->mem_malloc_func(NULL, (size_t)vector->values_alloc * sizeof(T)));
	}
	else if (vector->values_num == vector->values_alloc)
	{
		// computed wide so a huge vector cannot overflow the int on the way
		long long grown = (long long)vector->values_alloc * 3 / 2;
		// Half of a capacity of 1 rounds down to nothing (1 * 3 / 2 is 1), and reserve can produce
		// such a capacity, so growth is at least one slot.
		long long next = (long long)vector->values_alloc + 1;

		vector->values_alloc = (int)(grown > next ? grown : next);
		vector->values = static_cast<T *>(
				vector->mem_realloc_func(vector->values, (size_t)vector->values_alloc * sizeof(T)));
	}
}

// Overwrites every field without freeing, so a vector that still holds a block must go through
// destroy first.
template <typename T> inline void create_ext(tvk_vector<T> *vector, tvk_mem_malloc_func_t mem_malloc_func,
		tvk_mem_realloc_func_t mem_realloc_func, tvk_mem_free_func_t mem_free_func)
{
	static_assert(std::is_trivially_copyable<T>::value, "vector elements are moved bytewise");

	vector->values = NULL;
	vector->values_num = 0;
	vector->values_alloc = 0;
	vector->mem_malloc_func = mem_malloc_func;
	vector->mem_realloc_func = mem_realloc_func;
	vector->mem_free_func = mem_free_func;
}

// Frees the block but nothing the elements point to. The memory functions are reset as well, so
// the vector has to be created again before it can grow; a second destroy finds NULL and does
// nothing.
template <typename T> inline void destroy(tvk_vector<T> *vector)
{
	if (NULL != vector->values)
	{
		vector->mem_free_func(vector->values);
		vector->values = NULL;
	}

	vector->values_num = 0;
	vector->values_alloc = 0;
	vector->mem_malloc_func = NULL;
	vector->mem_realloc_func = NULL;
	vector->mem_free_func = NULL;
}

// The value is read after a possible reallocation, so it must not point into this vector's own
// block.
template <typename T> inline void append_ptr(tvk_vector<T> *vector, const T *value)
{
	ensure_free_space(vector);
	memcpy(&vector->values[vector->values_num++], value, sizeof(T));
}

// Works on its own copy of the value, so an element of the same vector may be passed even when the
// append moves the block.
template <typename T> inline void append(tvk_vector<T> *vector, T value)
{
	append_ptr(vector, &value);
}

// Grows to exactly size elements, without slack, and never shrinks. On a vector without a block
// the realloc function is called with NULL and has to act as an allocation.
template <typename T> inline void reserve(tvk_vector<T> *vector, size_t size)
{
	if ((size_t)vector->values_alloc < size)
	{
		vector->values_alloc = (int)size;
		vector->values = static_cast<T *>(vector->mem_realloc_func(vector->values, size * sizeof(T)));
	}
}

// A zero or negative count changes nothing. The source must lie outside this vector, since reserve
// may move the block before the copy. Growth is exact: 30 used of 32 plus 10 new gives a capacity
// of 40, and one more append then grows it to 60.
template <typename T> inline void append_array(tvk_vector<T> *vector, const T *values, int values_num)
{
	if (0 >= values_num)
		return;

	reserve(vector, (size_t)vector->values_num + (size_t)values_num);
	memcpy(vector->values + vector->values_num, values, (size_t)values_num * sizeof(T));
	vector->values_num += values_num;
}

// Fills the hole with the last element, so the cost does not depend on the length but sorted order
// is lost: removing index 1 from a, b, c, d leaves a, d, c.
template <typename T> inline void remove_noorder(tvk_vector<T> *vector, int index)
{
	if (0 > index || index >= vector->values_num)
		tvk_vector_bad_index(index);

	vector->values[index] = vector->values[--vector->values_num];
}

template <typename T> inline void remove(tvk_vector<T> *vector, int index)
{
	if (0 > index || index >= vector->values_num)
		tvk_vector_bad_index(index);

	// Decremented first so that values_num - index is the number of elements behind the removed
	// one: with 5 elements and index 1, 4 - 1 = 3 move down. For the last index it is 0.
	vector->values_num--;
	memmove(&vector->values[index], &vector->values[index + 1], sizeof(T) * (size_t)(vector->values_num - index));
}

// Equal elements may end up in any order, because qsort is not stable. The length check also keeps
// a NULL block away from qsort.
template <typename T> inline void sort(tvk_vector<T> *vector, tvk_compare_func_t compare_func)
{
	if (2 <= vector->values_num)
		qsort(vector->values, (size_t)vector->values_num, sizeof(T), compare_func);
}

// Compares neighbours only, so equal elements must be adjacent, normally after sort. The first of
// each run stays: 1, 1, 2, 2, 3 becomes 1, 2, 3. Dropped elements are not freed.
template <typename T> inline void uniq(tvk_vector<T> *vector, tvk_compare_func_t compare_func)
{
	int i, kept = 1;

	if (2 > vector->values_num)
		return;

	// a kept element only ever lands at or before its own slot, so values[i - 1]
	// still holds its original element when it is compared
	for (i = 1; i < vector->values_num; i++)
	{
		if (0 != compare_func(&vector->values[i - 1], &vector->values[i]))
			vector->values[kept++] = vector->values[i];
	}

	vector->values_num = kept;
}

template <typename T> inline int search(const tvk_vector<T> *vector, T value, tvk_compare_func_t compare_func)
{
	for (int i = 0; i < vector->values_num; i++)
	{
		if (0 == compare_func(&vector->values[i], &value))
			return i;
	}

	return -1; // FAIL
}

template <typename T> inline int bsearch(const tvk_vector<T> *vector, T value, tvk_compare_func_t compare_func)
{
	const T *found;

	// An empty vector may have no block at all, and the library bsearch should not be given a NULL
	// array.
	if (0 == vector->values_num)
		return -1;

	// The leading :: selects the C library function; the plain name would find this template.
	// Among equal elements any one may be returned.
	found = static_cast<const T *>(
			::bsearch(&value, vector->values, (size_t)vector->values_num, sizeof(T), compare_func));

	return NULL == found ? -1 : (int)(found - vector->values);
}

// Search with a cursor for looking up ascending values in one pass. *index advances past smaller
// elements and stays on the first one not below value, so the next call resumes there. In 10, 20,
// 30 from index 0, looking up 20 returns 0 with *index 1, then 25 returns -1 with *index 2. The
// result is a status, not a position.
template <typename T>
inline int lsearch(const tvk_vector<T> *vector, T value, int *index, tvk_compare_func_t compare_func)
{
	while (*index < vector->values_num)
	{
		int c = compare_func(&vector->values[*index], &value);

		if (0 > c)
		{
			(*index)++;
			continue;
		}

		return 0 == c ? 0 : -1; // SUCCEED : FAIL
	}

	return -1;
}

// Returns the index of a match, or else the position where value would be inserted to keep the
// order. In 10, 20, 30 the value 25 gives 2. A value above all elements gives values_num, so
// callers must check the result before reading that slot.
template <typename T>
inline int nearestindex(const tvk_vector<T> *vector, T value, tvk_compare_func_t compare_func)
{
	// Elements below lo are smaller than value and elements from hi on are greater; the loop ends
	// when the two meet.
	int lo = 0, hi = vector->values_num;

	while (lo < hi)
	{
		int mid = lo + (hi - lo) / 2;
		int c = compare_func(&vector->values[mid], &value);

		if (0 > c)
			lo = mid + 1;
		else if (0 == c)
			return mid;
		else
			hi = mid;
	}

	return hi;
}

// Removes from left the elements also found in right, walking both sorted vectors once. Each match
// consumes one element on either side. The order of left is kept and right is untouched.
template <typename T>
inline void setdiff(tvk_vector<T> *left, const tvk_vector<T> *right, tvk_compare_func_t compare_func)
{
	// write is the end of the finished output, and kept_start to li is a run of survivors not yet
	// moved. For left 1, 2, 3, 4, 5 and right 2, 4, the match on 2 sets write to 1 and kept_start
	// to 2, the match on 4 moves the 3 into slot 1, and the tail step moves the 5 into slot 2.
	int li = 0, ri = 0, kept_start = 0, write = 0;

	if (0 == left->values_num || 0 == right->values_num)
		return;

	while (li < left->values_num && ri < right->values_num)
	{
		int c = compare_func(&left->values[li], &right->values[ri]);

		if (0 > c)
		{
			li++;
			continue;
		}

		if (0 < c)
		{
			ri++;
			continue;
		}

		// close the kept run before the deleted element and move it in one block
		if (write != kept_start)
		{
			memmove(&left->values[write], &left->values[kept_start], sizeof(T) * (size_t)(li - kept_start));
		}

		write += li - kept_start;
		kept_start = ++li;
		ri++;
	}

	// The loop can stop with survivors still pending, for instance once right is exhausted, so
	// everything from kept_start to the end moves here.
	if (write != kept_start)
	{
		memmove(&left->values[write], &left->values[kept_start],
				sizeof(T) * (size_t)(left->values_num - kept_start));
	}

	left->values_num = write + (left->values_num - kept_start);
}

// Keeps the block and its capacity for reuse.
template <typename T> inline void clear(tvk_vector<T> *vector)
{
	vector->values_num = 0;
}

// Must run before destroy when the elements own memory. The block itself stays allocated.
template <typename T, typename F> inline void clear_ext(tvk_vector<T> *vector, F free_func)
{
	for (int i = 0; i < vector->values_num; i++)
		free_func(vector->values[i]);

	vector->values_num = 0;
}

} // namespace tvk_vector_impl

// The last declaration has no semicolon, so the place of use supplies it. TYPE const * makes the
// elements constant even when TYPE is itself a pointer, where const TYPE * would bind to what it
// points to.
#define TVK_VECTOR_DECL(ID, TYPE) \
	typedef tvk_vector<TYPE> tvk_vector_##ID##_t; \
	void tvk_vector_##ID##_create(tvk_vector_##ID##_t *vector); \
	void tvk_vector_##ID##_create_ext(tvk_vector_##ID##_t *vector, tvk_mem_malloc_func_t mem_malloc_func, \
			tvk_mem_realloc_func_t mem_realloc_func, tvk_mem_free_func_t mem_free_func); \
	void tvk_vector_##ID##_destroy(tvk_vector_##ID##_t *vector); \
	void tvk_vector_##ID##_append(tvk_vector_##ID##_t *vector, TYPE value); \
	void tvk_vector_##ID##_append_ptr(tvk_vector_##ID##_t *vector, TYPE *value); \
	void tvk_vector_##ID##_append_array(tvk_vector_##ID##_t *vector, TYPE const *values, int values_num); \
	void tvk_vector_##ID##_reserve(tvk_vector_##ID##_t *vector, size_t size); \
	void tvk_vector_##ID##_remove(tvk_vector_##ID##_t *vector, int index); \
	void tvk_vector_##ID##_remove_noorder(tvk_vector_##ID##_t *vector, int index); \
	void tvk_vector_##ID##_sort(tvk_vector_##ID##_t *vector, tvk_compare_func_t compare_func); \
	void tvk_vector_##ID##_uniq(tvk_vector_##ID##_t *vector, tvk_compare_func_t compare_func); \
	int tvk_vector_##ID##_search(const tvk_vector_##ID##_t *vector, TYPE value, tvk_compare_func_t compare_func); \
	int tvk_vector_##ID##_bsearch( \
			const tvk_vector_##ID##_t *vector, TYPE value, tvk_compare_func_t compare_func); \
	int tvk_vector_##ID##_lsearch( \
			const tvk_vector_##ID##_t *vector, TYPE value, int *index, tvk_compare_func_t compare_func); \
	int tvk_vector_##ID##_nearestindex( \
			const tvk_vector_##ID##_t *vector, TYPE value, tvk_compare_func_t compare_func); \
	void tvk_vector_##ID##_setdiff( \
			tvk_vector_##ID##_t *left, const tvk_vector_##ID##_t *right, tvk_compare_func_t compare_func); \
	void tvk_vector_##ID##_clear(tvk_vector_##ID##_t *vector)

#define TVK_PTR_VECTOR_DECL(ID, TYPE) \
	TVK_VECTOR_DECL(ID, TYPE); \
	typedef void (*tvk_##ID##_free_func_t)(TYPE data); \
	void tvk_vector_##ID##_clear_ext(tvk_vector_##ID##_t *vector, tvk_##ID##_free_func_t free_func)

// The definitions, expanded in one source file per instance; create uses the
// default memory functions of the base library.
#define TVK_VECTOR_IMPL(ID, TYPE) \
	void tvk_vector_##ID##_create(tvk_vector_##ID##_t *vector) \
	{ \
		tvk_vector_impl::create_ext( \
				vector, tvk_default_mem_malloc_func, tvk_default_mem_realloc_func, tvk_default_mem_free_func); \
	} \
	void tvk_vector_##ID##_create_ext(tvk_vector_##ID##_t *vector, tvk_mem_malloc_func_t mem_malloc_func, \
			tvk_mem_realloc_func_t mem_realloc_func, tvk_mem_free_func_t mem_free_func) \
	{ \
		tvk_vector_impl::create_ext(vector, mem_malloc_func, mem_realloc_func, mem_free_func); \
	} \
	void tvk_vector_##ID##_destroy(tvk_vector_##ID##_t *vector) \
	{ \
		tvk_vector_impl::destroy(vector); \
	} \
	void tvk_vector_##ID##_append(tvk_vector_##ID##_t *vector, TYPE value) \
	{ \
		tvk_vector_impl::append(vector, value); \
	} \
	void tvk_vector_##ID##_append_ptr(tvk_vector_##ID##_t *vector, TYPE *value) \
	{ \
		tvk_vector_impl::append_ptr(vector, value); \
	} \
	void tvk_vector_##ID##_append_array(tvk_vector_##ID##_t *vector, TYPE const *values, int values_num) \
	{ \
		tvk_vector_impl::append_array(vector, values, values_num); \
	} \
	void tvk_vector_##ID##_reserve(tvk_vector_##ID##_t *vector, size_t size) \
	{ \
		tvk_vector_impl::reserve(vector, size); \
	} \
	void tvk_vector_##ID##_remove(tvk_vector_##ID##_t *vector, int index) \
	{ \
		tvk_vector_impl::remove(vector, index); \
	} \
	void tvk_vector_##ID##_remove_noorder(tvk_vector_##ID##_t *vector, int index) \
	{ \
		tvk_vector_impl::remove_noorder(vector, index); \
	} \
	void tvk_vector_##ID##_sort(tvk_vector_##ID##_t *vector, tvk_compare_func_t compare_func) \
	{ \
		tvk_vector_impl::sort(vector, compare_func); \
	} \
	void tvk_vector_##ID##_uniq(tvk_vector_##ID##_t *vector, tvk_compare_func_t compare_func) \
	{ \
		tvk_vector_impl::uniq(vector, compare_func); \
	} \
	int tvk_vector_##ID##_search(const tvk_vector_##ID##_t *vector, TYPE value, tvk_compare_func_t compare_func) \
	{ \
		return tvk_vector_impl::search(vector, value, compare_func); \
	} \
	int tvk_vector_##ID##_bsearch(const tvk_vector_##ID##_t *vector, TYPE value, tvk_compare_func_t compare_func) \
	{ \
		return tvk_vector_impl::bsearch(vector, value, compare_func); \
	} \
	int tvk_vector_##ID##_lsearch( \
			const tvk_vector_##ID##_t *vector, TYPE value, int *index, tvk_compare_func_t compare_func) \
	{ \
		return tvk_vector_impl::lsearch(vector, value, index, compare_func); \
	} \
	int tvk_vector_##ID##_nearestindex( \
			const tvk_vector_##ID##_t *vector, TYPE value, tvk_compare_func_t compare_func) \
	{ \
		return tvk_vector_impl::nearestindex(vector, value, compare_func); \
	} \
	void tvk_vector_##ID##_setdiff( \
			tvk_vector_##ID##_t *left, const tvk_vector_##ID##_t *right, tvk_compare_func_t compare_func) \
	{ \
		tvk_vector_impl::setdiff(left, right, compare_func); \
	} \
	void tvk_vector_##ID##_clear(tvk_vector_##ID##_t *vector) \
	{ \
		tvk_vector_impl::clear(vector); \
	}

// Needs the matching TVK_PTR_VECTOR_DECL beforehand for the free function type. It expands to
// complete function definitions, so no semicolon has to follow.
#define TVK_PTR_VECTOR_IMPL(ID, TYPE) \
	TVK_VECTOR_IMPL(ID, TYPE) \
	void tvk_vector_##ID##_clear_ext(tvk_vector_##ID##_t *vector, tvk_##ID##_free_func_t free_func) \
	{ \
		tvk_vector_impl::clear_ext(vector, free_func); \
	}

#endif
