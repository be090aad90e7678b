// Values read from texts (booleans, suffixed numbers, digit strings), sorted
// arrays of 64-bit identifiers, and small mappings of names and item types.

#include "common.h"

#include <ctype.h>

// Accepts one optional minus sign, the number that tvk_number_parse measures, and at most one
// suffix letter if the flag allows it. Anything left over fails, so "10K" passes with the flag set
// and "10KB" does not.
int is_double_suffix(const char *str, unsigned char flags)
{
	int len;

	if ('-' == *str)
		str++;

	if (FAIL == tvk_number_parse(str, &len))
		return FAIL;

	str += len;

	// The terminator is tested first because strchr also finds '\0', which would move str past the
	// end of the text.
	if ('\0' != *str && 0 != (flags & TVK_FLAG_DOUBLE_SUFFIX) && NULL != strchr("KMGTsmhdw", *str))
		str++;

	return '\0' == *str ? SUCCEED : FAIL;
}

double str2double(const char *str)
{
	size_t len = strlen(str);

	// atof stops at the suffix, and the last character alone selects the factor. The length test
	// keeps an empty text, which yields 0, from being indexed at -1.
	return atof(str) * (double)(0 != len ? suffix2factor(str[len - 1]) : 1);
}

int is_boolean(const char *str, tvk_uint64_t *value)
{
	static const char *const words[2][12] = {
			{"false", "f", "no", "n", "off", "down", "unused", "disabled", "unavailable", "err", "slave", NULL},
			{"true", "t", "yes", "y", "on", "up", "running", "enabled", "available", "ok", "master", NULL}};
	char lower[16];
	double number;

	// Numbers are tried before words, and anything but zero counts as true: "0.5" gives 1. On FAIL
	// *value is left unset.
	if (SUCCEED == is_double(str, &number))
	{
		*value = (0 != number ? 1 : 0);
		return SUCCEED;
	}

	// The longest word, "unavailable", has 11 characters, so a text that would be cut to fit the
	// buffer cannot match.
	if (sizeof(lower) <= strlen(str))
		return FAIL;

	tvk_strlcpy(lower, str, sizeof(lower));
	tvk_strlower(lower);

	for (int v = 0; v < 2; v++)
	{
		for (const char *const *w = words[v]; NULL != *w; w++)
		{
			if (0 == strcmp(lower, *w))
			{
				*value = (tvk_uint64_t)v;
				return SUCCEED;
			}
		}
	}

	return FAIL;
}

// spaces, at least one digit of the class, spaces, the end
static int is_digits_between_spaces(const char *str, int (*is_digit)(int))
{
	const char *p = str;

	while (' ' == *p)
		p++;

	const char *digits = p;

	while ('\0' != *p && 0 != is_digit((unsigned char)*p))
		p++;

	// Blanks alone are not a number: at least one digit has to follow them.
	if (p == digits)
		return FAIL;

	while (' ' == *p)
		p++;

	return '\0' == *p ? SUCCEED : FAIL;
}

static int is_octal_digit(int c)
{
	return '0' <= c && c <= '7';
}

int is_uoct(const char *str)
{
	return is_digits_between_spaces(str, is_octal_digit);
}

int is_uhex(const char *str)
{
	return is_digits_between_spaces(str, isxdigit);
}

int is_hex_string(const char *str)
{
	if ('\0' == *str)
		return FAIL;

	while ('\0' != *str)
	{
		// str[1] is read only when str[0] is a digit, so an odd digit at the end meets the
		// terminator and fails.
		if (0 == isxdigit((unsigned char)str[0]) || 0 == isxdigit((unsigned char)str[1]))
			return FAIL;

		str += 2;

		// Pairs must be separated by one space or line feed: "0A 1B" passes, "0A1B" fails.
		if (' ' == *str || '\n' == *str)
			str++;
		else if ('\0' != *str)
			return FAIL;
	}

	return SUCCEED;
}

int is_int_prefix(const char *str)
{
	while (' ' == *str)
		str++;

	if ('-' == *str || '+' == *str)
		str++;

	return 0 != isdigit((unsigned char)*str) ? SUCCEED : FAIL;
}

// Binary search over elements that start with their identifier and are sorted ascending by it.
// When id is absent the result is where it would be inserted, up to num: 25 in {10, 20, 30} gives
// 2. Callers must therefore check the index and compare the element.
int get_nearestindex(const void *p, size_t sz, int num, tvk_uint64_t id)
{
	int first = 0, last = num - 1;

	if (0 == num)
		return 0;

	while (first <= last)
	{
		int index = first + (last - first) / 2;
		tvk_uint64_t element_id;

		// elements need not be aligned for a uint64
		memcpy(&element_id, (const char *)p + (size_t)index * sz, sizeof(element_id));

		if (element_id == id)
			return index;

		if (element_id < id)
			first = index + 1;
		else
			last = index - 1;
	}

	return first;
}

int uint64_array_add(tvk_uint64_t **values, int *alloc, int *num, tvk_uint64_t value, int alloc_step)
{
	int index = get_nearestindex(*values, sizeof(tvk_uint64_t), *num, value);

	if (index < *num && (*values)[index] == value)
		return index;

	if (*alloc == *num)
	{
		// A step of 0 marks an array of fixed capacity, and overfilling it ends the process.
		if (0 == alloc_step)
		{
			tvk_error("Unable to reallocate buffer");
			abort();
		}

		*alloc += alloc_step;
		*values = (tvk_uint64_t *)tvk_realloc(*values, (size_t)*alloc * sizeof(tvk_uint64_t));
	}

	memmove(&(*values)[index + 1], &(*values)[index], sizeof(tvk_uint64_t) * (size_t)(*num - index));
	(*values)[index] = value;
	(*num)++;

	return index;
}

int uint64_array_exists(const tvk_uint64_t *values, int num, tvk_uint64_t value)
{
	int index = get_nearestindex(values, sizeof(tvk_uint64_t), num, value);

	return index < num && values[index] == value ? SUCCEED : FAIL;
}

void uint64_array_remove(tvk_uint64_t *values, int *num, const tvk_uint64_t *rm_values, int rm_num)
{
	for (int i = 0; i < rm_num; i++)
	{
		int index = get_nearestindex(values, sizeof(tvk_uint64_t), *num, rm_values[i]);

		// An absent value is skipped. Each value is searched for afresh, so rm_values need not be
		// sorted.
		if (index == *num || values[index] != rm_values[i])
			continue;

		memmove(&values[index], &values[index + 1], sizeof(tvk_uint64_t) * (size_t)(*num - index - 1));
		(*num)--;
	}
}

void make_hostname(char *host)
{
	for (; NULL != host && '\0' != *host; host++)
	{
		if (FAIL == is_hostname_char((unsigned char)*host))
			*host = '_';
	}
}

unsigned char get_interface_type_by_item_type(unsigned char type)
{
	switch (type)
	{
		case 0:
			return INTERFACE_TYPE_AGENT;
		case 12:
			return INTERFACE_TYPE_IPMI;
		case 16:
			return INTERFACE_TYPE_JMX;
		case 17:
		case 20:
			return INTERFACE_TYPE_SNMP;
		case 3:
		case 10:
		case 13:
		case 14:
		case 19:
			return INTERFACE_TYPE_ANY;
		default:
			return 0;
	}
}
