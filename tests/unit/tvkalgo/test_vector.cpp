/*
 * Exercises the vector functions on integer, string, pointer and pair elements: growth, removal,
 * sorting, removal of duplicates, set difference and searching. Table-driven tests fill a vector,
 * run an operation and compare a std::vector copy of the outcome. The memory tests plug in
 * callbacks that log to globals, which the fixture resets before each test, so exact capacities
 * and call counts can be checked. Tests of element freeing log to another global list that they
 * clear first. Removal at a bad index runs in a child process, because it ends the process.
 */
#include "tvktest.h"
#include "log.h"
#include "tvkalgo.h"

#include <string>
#include <vector>

namespace
{

// Copies the values_num elements in use, not the whole allocated array. With a count of 0 the
// range is empty even if values is null.
std::vector<tvk_uint64_t> contents(const tvk_vector_uint64_t &v)
{
	return std::vector<tvk_uint64_t>(v.values, v.values + v.values_num);
}

// Creates the vector itself, so pass one that is uninitialised or already destroyed; a live one
// would lose its array. The caller destroys it afterwards.
void fill(tvk_vector_uint64_t *v, const std::vector<tvk_uint64_t> &values)
{
	tvk_vector_uint64_create(v);
	for (tvk_uint64_t x : values)
		tvk_vector_uint64_append(v, x);
}

// memory functions that record what the vector asks for
struct alloc_call
{
	// True when the request came through the realloc callback, false for the malloc callback.
	bool realloc;
	bool old_null;
	// In bytes, not elements.
	size_t size;
};

std::vector<alloc_call> alloc_calls;
int frees;

// realloc with a null old pointer acts as malloc, so one call serves both cases. The null check is
// recorded first because old may no longer be valid after realloc.
void *recording_malloc(void *old, size_t size)
{
	alloc_calls.push_back({false, NULL == old, size});
	return realloc(old, size);
}

void *recording_realloc(void *old, size_t size)
{
	alloc_calls.push_back({true, NULL == old, size});
	return realloc(old, size);
}

// Counts the call even for a null pointer, so an unchanged count proves that the callback was not
// called at all.
void recording_free(void *ptr)
{
	frees++;
	free(ptr);
}

class VectorMemory : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// The callbacks have no context argument, so their records are globals and would otherwise
		// carry over from the previous test.
		alloc_calls.clear();
		frees = 0;
		tvk_vector_uint64_create_ext(&v, recording_malloc, recording_realloc, recording_free);
	}

	void TearDown() override
	{
		// Also runs after a test that has destroyed v itself, so it relies on destroy accepting a
		// vector that is already cleared.
		tvk_vector_uint64_destroy(&v);
	}

	// the capacity after each append that changed it: {append number, capacity}
	std::vector<std::pair<int, int>> grow(int appends)
	{
		// Appends the values 1 to appends and notes only the steps where values_alloc changed. On
		// an empty vector the first step is {1, 32}: append number 1 brought the capacity to 32.
		std::vector<std::pair<int, int>> steps;

		for (int i = 1; i <= appends; i++)
		{
			int before = v.values_alloc;

			tvk_vector_uint64_append(&v, (tvk_uint64_t)i);
			if (v.values_alloc != before)
				steps.emplace_back(i, v.values_alloc);
		}

		return steps;
	}

	tvk_vector_uint64_t v;
};

TEST_F(VectorMemory, FirstAllocationHolds32ThenGrowsByHalf)
{
	// A full array grows by half: 32 becomes 48, then 72, 108, 162 and 243. The step comes with
	// the append that no longer fits, so capacity 32 lasts until append 33.
	std::vector<std::pair<int, int>> expected = {{1, 32}, {33, 48}, {49, 72}, {73, 108}, {109, 162}, {163, 243}};

	EXPECT_EQ(expected, grow(200));

	ASSERT_EQ(expected.size(), alloc_calls.size());
	// The first append asks the malloc callback with a null old pointer; later growth goes through
	// the realloc callback with the existing array.
	EXPECT_FALSE(alloc_calls[0].realloc);
	EXPECT_TRUE(alloc_calls[0].old_null);
	for (size_t i = 0; i < expected.size(); i++)
		EXPECT_EQ((size_t)expected[i].second * sizeof(tvk_uint64_t), alloc_calls[i].size) << i;
	for (size_t i = 1; i < alloc_calls.size(); i++)
		EXPECT_TRUE(alloc_calls[i].realloc && !alloc_calls[i].old_null) << i;

	for (int i = 0; i < 200; i++)
		ASSERT_EQ((tvk_uint64_t)i + 1, v.values[i]);
}

TEST_F(VectorMemory, ReserveIsExactAndLaterGrowthStartsFromIt)
{
	tvk_vector_uint64_reserve(&v, 10);
	ASSERT_EQ(1u, alloc_calls.size());
	// Reserving on an empty vector goes to the realloc callback with a null pointer, unlike a
	// first append. A custom realloc function must therefore accept null.
	EXPECT_TRUE(alloc_calls[0].realloc && alloc_calls[0].old_null);
	EXPECT_EQ(10 * sizeof(tvk_uint64_t), alloc_calls[0].size);
	EXPECT_EQ(10, v.values_alloc);

	// a smaller or equal reservation changes nothing
	tvk_vector_uint64_reserve(&v, 10);
	tvk_vector_uint64_reserve(&v, 3);
	EXPECT_EQ(1u, alloc_calls.size());

	// Growth by half rounds down: 10 gives 15, and 15 gives 22, not 22.5.
	std::vector<std::pair<int, int>> expected = {{11, 15}, {16, 22}};
	EXPECT_EQ(expected, grow(16));
}

TEST_F(VectorMemory, SmallCapacityGrowsByAtLeastOne)
{
	tvk_vector_uint64_reserve(&v, 1);

	// Half of 1 rounds down to 0, which would leave the array full, so one is added instead. From
	// 2 on the half is enough: 2 gives 3, 3 gives 4, 4 gives 6.
	std::vector<std::pair<int, int>> expected = {{2, 2}, {3, 3}, {4, 4}, {5, 6}};
	EXPECT_EQ(expected, grow(5));
}

TEST_F(VectorMemory, DestroyFreesTheArrayOnceAndClearsTheVector)
{
	// 40 appends allocate twice, for 32 and then 48 elements, but the second request resizes the
	// first block, so one free is due.
	grow(40);
	tvk_vector_uint64_destroy(&v);

	EXPECT_EQ(1, frees);
	EXPECT_EQ(nullptr, v.values);
	EXPECT_EQ(0, v.values_num);
	EXPECT_EQ(0, v.values_alloc);
	// The callbacks are cleared too, so the vector must be created again before its next use, as
	// is done below.
	EXPECT_EQ(nullptr, v.mem_malloc_func);
	EXPECT_EQ(nullptr, v.mem_realloc_func);
	EXPECT_EQ(nullptr, v.mem_free_func);

	// an empty vector owns no array
	tvk_vector_uint64_create_ext(&v, recording_malloc, recording_realloc, recording_free);
	tvk_vector_uint64_destroy(&v);
	EXPECT_EQ(1, frees);
}

TEST(Vector, ClearKeepsTheArray)
{
	tvk_vector_uint64_t v;

	fill(&v, {1, 2, 3});
	tvk_uint64_t *array = v.values;
	tvk_vector_uint64_clear(&v);
	EXPECT_EQ(0, v.values_num);
	EXPECT_EQ(32, v.values_alloc);
	tvk_vector_uint64_append(&v, 7);
	EXPECT_EQ(array, v.values);
	EXPECT_EQ(std::vector<tvk_uint64_t>{7}, contents(v));
	tvk_vector_uint64_destroy(&v);
}

TEST(Vector, AppendArrayAndAppendPtr)
{
	tvk_vector_uint64_t v;
	tvk_uint64_t more[40], one = 99;

	for (int i = 0; i < 40; i++)
		more[i] = 100 + (tvk_uint64_t)i;

	fill(&v, {1, 2});
	tvk_vector_uint64_append_array(&v, more, 40);
	EXPECT_EQ(42, v.values_num);
	// The 42 elements exceed the 32 allocated, and the array grows to exactly 42, not to 48. The
	// single append that follows returns to growth by half: 42 gives 63.
	EXPECT_EQ(42, v.values_alloc);
	EXPECT_EQ(1u, v.values[0]);
	EXPECT_EQ(139u, v.values[41]);

	tvk_vector_uint64_append_ptr(&v, &one);
	EXPECT_EQ(63, v.values_alloc);
	EXPECT_EQ(99u, v.values[42]);
	tvk_vector_uint64_destroy(&v);

	// on an empty vector the array is reserved at exactly the given size
	tvk_vector_uint64_create(&v);
	tvk_vector_uint64_append_array(&v, more, 3);
	EXPECT_EQ(3, v.values_alloc);
	EXPECT_EQ((std::vector<tvk_uint64_t>{100, 101, 102}), contents(v));
	tvk_vector_uint64_destroy(&v);
}

struct remove_case
{
	std::vector<tvk_uint64_t> in;
	int index;
	// Without order the last element fills the gap: removing index 0 from {1, 2, 3, 4} leaves {4,
	// 2, 3}. When the last element itself is removed, both forms agree.
	std::vector<tvk_uint64_t> ordered, noorder;
};

TEST(Vector, Remove)
{
	const remove_case cases[] = {
			{{1, 2, 3, 4}, 0, {2, 3, 4}, {4, 2, 3}},
			{{1, 2, 3, 4}, 1, {1, 3, 4}, {1, 4, 3}},
			{{1, 2, 3, 4}, 3, {1, 2, 3}, {1, 2, 3}},
			{{5}, 0, {}, {}},
	};

	for (const auto &c : cases)
	{
		tvk_vector_uint64_t v;

		fill(&v, c.in);
		tvk_vector_uint64_remove(&v, c.index);
		EXPECT_EQ(c.ordered, contents(v)) << c.index;
		tvk_vector_uint64_destroy(&v);

		fill(&v, c.in);
		tvk_vector_uint64_remove_noorder(&v, c.index);
		EXPECT_EQ(c.noorder, contents(v)) << c.index;
		tvk_vector_uint64_destroy(&v);
	}
}

// Runs in the child process of a death test, so the changed log level does not reach the other
// tests, and v needs no cleanup because the process is expected to end.
void remove_at(int index, bool ordered, int log_level = LOGLEVEL_WARNING)
{
	tvk_vector_uint64_t v;

	tvk_log_level = log_level;

	fill(&v, {1, 2, 3});
	if (ordered)
		tvk_vector_uint64_remove(&v, index);
	else
		tvk_vector_uint64_remove_noorder(&v, index);
}

TEST(VectorDeathTest, RemovingANonExistentElementEndsTheProcess)
{
	for (bool ordered : {true, false})
	{
		// Index 3 equals values_num, the first position past the end. The text is matched against
		// what the child wrote to stderr.
		EXPECT_EXIT(
				remove_at(3, ordered), ::testing::ExitedWithCode(1), "removing a non-existent element at index 3");
		EXPECT_EXIT(remove_at(-1, ordered), ::testing::ExitedWithCode(1),
				"removing a non-existent element at index -1");
	}

	// a silenced log hides the message, not the exit
	EXPECT_EXIT(remove_at(3, true, LOGLEVEL_NONE), ::testing::ExitedWithCode(1), "^$");
}

struct sorted_case
{
	std::vector<tvk_uint64_t> in, out;
};

TEST(Vector, SortAndUniq)
{
	const sorted_case sorts[] = {
			{{}, {}},
			{{7}, {7}},
			{{3, 1, 2, UINT64_MAX, 0}, {0, 1, 2, 3, UINT64_MAX}},
	};

	for (const auto &c : sorts)
	{
		tvk_vector_uint64_t v;

		fill(&v, c.in);
		tvk_vector_uint64_sort(&v, tvk_default_uint64_compare_func);
		EXPECT_EQ(c.out, contents(v));
		tvk_vector_uint64_destroy(&v);
	}

	// Only neighbouring equal elements are merged, so {1, 2, 1} stays as it is. A vector must be
	// sorted first to lose all its duplicates.
	const sorted_case uniqs[] = {
			{{1, 1, 2, 2, 2, 3}, {1, 2, 3}},
			{{1, 2, 1}, {1, 2, 1}},
			{{4, 4, 4}, {4}},
			{{1, 1, 2, 1}, {1, 2, 1}},
			{{9}, {9}},
			{{}, {}},
	};

	for (const auto &c : uniqs)
	{
		tvk_vector_uint64_t v;

		fill(&v, c.in);
		tvk_vector_uint64_uniq(&v, tvk_default_uint64_compare_func);
		EXPECT_EQ(c.out, contents(v));
		tvk_vector_uint64_destroy(&v);
	}
}

struct setdiff_case
{
	std::vector<tvk_uint64_t> left, right, out;
};

TEST(Vector, Setdiff)
{
	// Both inputs are sorted, and each element on the right cancels at most one equal element on
	// the left. {1, 2, 2, 3} minus {2} keeps one 2, and the third 3 on the right of the sixth case
	// finds nothing left to cancel.
	const setdiff_case cases[] = {
			{{1, 2, 2, 3}, {2}, {1, 2, 3}},
			{{1, 2, 3, 4, 5}, {2, 4}, {1, 3, 5}},
			{{1, 2, 3, 4, 5}, {1, 5}, {2, 3, 4}},
			{{1, 2, 3}, {1, 2, 3}, {}},
			{{1, 2, 3}, {0, 4, 9}, {1, 2, 3}},
			{{1, 1, 2, 2, 3, 3}, {1, 2, 2, 3, 3, 3}, {1}},
			{{2, 4, 6, 8, 10, 12}, {1, 4, 5, 10}, {2, 6, 8, 12}},
			{{}, {1}, {}},
			{{1, 2}, {}, {1, 2}},
	};

	for (const auto &c : cases)
	{
		tvk_vector_uint64_t left, right;

		fill(&left, c.left);
		fill(&right, c.right);
		tvk_vector_uint64_setdiff(&left, &right, tvk_default_uint64_compare_func);
		EXPECT_EQ(c.out, contents(left))
				<< ::testing::PrintToString(c.left) << " - " << ::testing::PrintToString(c.right);
		EXPECT_EQ(c.right, contents(right));
		tvk_vector_uint64_destroy(&left);
		tvk_vector_uint64_destroy(&right);
	}
}

struct search_case
{
	std::vector<tvk_uint64_t> in;
	tvk_uint64_t value;
	int search; // first equal index or FAIL
	// Where the value would go to keep the order: 4 in {1, 3, 5} gives 2, and 6 gives 3, one past
	// the end. Among equal elements it need not be the first: 2 in {2, 2, 2, 7} gives 2.
	int nearest;
	// The index goes in as the start and comes back as the stopping place: the match, or else the
	// first larger element or the end. Searching 1 from index 1 fails and stays at 1, since
	// elements before the start are not looked at.
	int lsearch_from, lsearch_ret, lsearch_index;
};

TEST(Vector, Searches)
{
	const search_case cases[] = {
			{{1, 3, 5}, 4, FAIL, 2, 0, FAIL, 2},
			{{1, 3, 5}, 5, 2, 2, 0, SUCCEED, 2},
			{{1, 3, 5}, 0, FAIL, 0, 0, FAIL, 0},
			{{1, 3, 5}, 6, FAIL, 3, 0, FAIL, 3},
			{{1, 3, 5}, 1, 0, 0, 0, SUCCEED, 0},
			{{1, 3, 5}, 1, 0, 0, 1, FAIL, 1},
			{{1, 3, 5}, 3, 1, 1, 3, FAIL, 3},
			{{2, 2, 2, 7}, 2, 0, 2, 0, SUCCEED, 0},
			{{}, 1, FAIL, 0, 0, FAIL, 0},
	};

	for (const auto &c : cases)
	{
		tvk_vector_uint64_t v;
		int index = c.lsearch_from;
		std::string what = ::testing::PrintToString(c.in) + " " + std::to_string(c.value);

		fill(&v, c.in);
		EXPECT_EQ(c.search, tvk_vector_uint64_search(&v, c.value, tvk_default_uint64_compare_func)) << what;
		EXPECT_EQ(c.nearest, tvk_vector_uint64_nearestindex(&v, c.value, tvk_default_uint64_compare_func)) << what;
		EXPECT_EQ(c.lsearch_ret, tvk_vector_uint64_lsearch(&v, c.value, &index, tvk_default_uint64_compare_func))
				<< what;
		EXPECT_EQ(c.lsearch_index, index) << what;

		// With duplicates a binary search may land on any equal element, so the test checks the
		// element found and not its exact index.
		int found = tvk_vector_uint64_bsearch(&v, c.value, tvk_default_uint64_compare_func);

		if (FAIL == c.search)
			EXPECT_EQ(FAIL, found) << what;
		else
			EXPECT_TRUE(0 <= found && found < v.values_num && v.values[found] == c.value) << what;

		tvk_vector_uint64_destroy(&v);
	}
}

// Global because a comparator has no context argument; the test resets it before use.
int compare_calls;

int counting_compare(const void *d1, const void *d2)
{
	compare_calls++;
	return tvk_default_uint64_compare_func(d1, d2);
}

TEST(Vector, EmptyBsearchCallsNoCompare)
{
	tvk_vector_uint64_t v;

	tvk_vector_uint64_create(&v);
	compare_calls = 0;
	// The value sought is not compared with anything when there is no element, so the comparator
	// is never handed an address in an array that does not exist.
	EXPECT_EQ(FAIL, tvk_vector_uint64_bsearch(&v, 1, counting_compare));
	EXPECT_EQ(0, compare_calls);
	tvk_vector_uint64_destroy(&v);
}

std::vector<std::string> freed;

void recording_str_free(char *s)
{
	// The text is copied before the string is freed; the log must not keep the pointer.
	freed.emplace_back(s);
	tvk_str_free(s);
}

void recording_ptr_free(void *p)
{
	freed.emplace_back((const char *)p);
	tvk_ptr_free(p);
}

TEST(Vector, StrVectorSortSearchAndClearExt)
{
	tvk_vector_str_t v;

	tvk_vector_str_create(&v);
	for (const char *s : {"pear", "apple", "fig", "apple"})
		tvk_vector_str_append(&v, strdup(s));

	tvk_vector_str_sort(&v, tvk_default_str_compare_func);
	EXPECT_STREQ("apple", v.values[0]);
	EXPECT_STREQ("pear", v.values[3]);

	char key[] = "fig";
	// After sorting the order is apple, apple, fig, pear, so the only "fig" is at index 2 and both
	// searches must agree.
	EXPECT_EQ(2, tvk_vector_str_search(&v, key, tvk_default_str_compare_func));
	EXPECT_EQ(2, tvk_vector_str_bsearch(&v, key, tvk_default_str_compare_func));

	freed.clear();
	tvk_vector_str_clear_ext(&v, recording_str_free);
	// The callback gets the elements in index order, once each, so the equal strings appear twice.
	EXPECT_EQ((std::vector<std::string>{"apple", "apple", "fig", "pear"}), freed);
	EXPECT_EQ(0, v.values_num);
	tvk_vector_str_destroy(&v);
}

TEST(Vector, PtrVectorClearExtFreesEveryElement)
{
	tvk_vector_ptr_t v;

	tvk_vector_ptr_create(&v);
	for (const char *s : {"a", "b", "c"})
		tvk_vector_ptr_append(&v, strdup(s));

	freed.clear();
	tvk_vector_ptr_clear_ext(&v, recording_ptr_free);
	EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), freed);
	EXPECT_EQ(0, v.values_num);
	tvk_vector_ptr_destroy(&v);
}

TEST(Vector, PairVectors)
{
	tvk_vector_uint64_pair_t v;
	tvk_uint64_pair_t pairs[] = {{2, 1}, {1, 9}, {2, 0}, {UINT64_MAX, 0}, {1, 9}};

	tvk_vector_uint64_pair_create(&v);
	tvk_vector_uint64_pair_append_array(&v, pairs, 5);
	// Sorting brings the two {1, 9} pairs together, which uniq needs to merge them. {2, 0} and {2,
	// 1} differ in the second member and both stay.
	tvk_vector_uint64_pair_sort(&v, tvk_default_uint64_pair_compare_func);
	tvk_vector_uint64_pair_uniq(&v, tvk_default_uint64_pair_compare_func);

	std::vector<std::pair<tvk_uint64_t, tvk_uint64_t>> got, expected = {{1, 9}, {2, 0}, {2, 1}, {UINT64_MAX, 0}};
	for (int i = 0; i < v.values_num; i++)
		got.emplace_back(v.values[i].first, v.values[i].second);
	EXPECT_EQ(expected, got);
	tvk_vector_uint64_pair_destroy(&v);

	tvk_vector_ptr_pair_t pv;
	int a, b;

	tvk_vector_ptr_pair_create(&pv);
	// Only the addresses are stored and compared, so a and b need no values.
	tvk_vector_ptr_pair_append(&pv, {&a, &b});
	EXPECT_EQ(&a, pv.values[0].first);
	EXPECT_EQ(&b, pv.values[0].second);
	tvk_vector_ptr_pair_destroy(&pv);
}

} // namespace
