// String primitives: bounded and heap formatting, growing buffers, trims,
// comparisons, number texts and the names of enumerated values.

#include "common.h"
#include "log.h"

#include <ctype.h>
#include <unistd.h>

// Formats, grows, trims and compares C strings, and turns numeric codes into texts. Fixed-buffer
// formatting goes through tvk_vsnprintf(), which returns the length stored, not the length wanted,
// so callers can advance an offset by it without passing the end. The _alloc functions share the
// caller's buffer, size and offset: a NULL buffer starts a new one, and text is appended at the
// offset with a terminator behind it. Functions that take dest return the pointer to use from then
// on. The code-to-text functions in the last part return constant texts, which callers must not
// free.
size_t tvk_vsnprintf(char *str, size_t count, const char *fmt, va_list args)
{
	int written;

	if (0 == count)
		return 0;

	// A formatter error leaves the buffer undefined; an empty text is the only
	// honest content, and it keeps the growing buffers from enlarging forever.
	if (0 > (written = vsnprintf(str, count, fmt, args)))
	{
		*str = '\0';
		return 0;
	}

	// vsnprintf() reports the length it wanted. With count 8 and a text of 20 characters, 7
	// characters and the terminator are stored, so 7 is returned.
	if ((size_t)written >= count)
		return count - 1;

	return (size_t)written;
}

size_t tvk_snprintf(char *str, size_t count, const char *fmt, ...)
{
	va_list args;
	size_t written;

	va_start(args, fmt);
	written = tvk_vsnprintf(str, count, fmt, args);
	va_end(args);

	return written;
}

// Formats into a new heap string, which the caller then owns, and releases dest. A text that does
// not fit the first size costs a second round with the exact size.
char *tvk_dvsprintf(char *dest, const char *f, va_list args)
{
	char *string = NULL;
	size_t size = 1024;

	for (;;)
	{
		va_list curr;
		int n;

		string = (char *)tvk_malloc(string, size);

		// Formatting uses up the list it is given, so each round works on its own copy and args
		// stays intact for the next.
		va_copy(curr, args);
		n = vsnprintf(string, size, f, curr);
		va_end(curr);

		if (0 <= n && (size_t)n < size)
			break;

		if (0 > n)
		{
			// an error, not a short buffer: no size would help
			*string = '\0';
			break;
		}

		tvk_free(string);
		// n is the full length without the terminator: a text of 1500 characters fails at 1024
		// bytes and gets 1501, which the next round accepts because 1500 < 1501.
		size = (size_t)n + 1;
	}

	// Released only after formatting, because an argument may point into dest, as when a string is
	// extended by formatting it into itself.
	tvk_free(dest);

	return string;
}

char *tvk_dsprintf(char *dest, const char *f, ...)
{
	va_list args;
	char *string;

	va_start(args, f);
	string = tvk_dvsprintf(dest, f, args);
	va_end(args);

	return string;
}

// Appends src to the heap string dest. The block can move, so the caller must replace its own
// pointer with the result. A NULL src changes nothing, and a NULL dest gives a fresh copy of src.
char *tvk_strdcat(char *dest, const char *src)
{
	size_t len_dest, len_src;
	ptrdiff_t src_off = -1;

	if (NULL == src)
		return dest;

	if (NULL == dest)
		return tvk_strdup(NULL, src);

	len_dest = strlen(dest);
	len_src = strlen(src);

	// src may be the tail of dest, which the reallocation can move
	if ((uintptr_t)src >= (uintptr_t)dest && (uintptr_t)src <= (uintptr_t)(dest + len_dest))
		src_off = src - dest;

	dest = (char *)tvk_realloc(dest, len_dest + len_src + 1);

	if (0 <= src_off)
		src = dest + src_off;

	// Copies by the length taken earlier, as src may share its terminator with dest and this copy
	// overwrites it. With dest "abcde" and src pointing at its "de", the result is "abcdede".
	memmove(dest + len_dest, src, len_src);
	dest[len_dest + len_src] = '\0';

	return dest;
}

// lines up to this size are formatted without an allocation
#define TVK_LINE_LOCAL_SIZE 4096

// Builds the whole line in memory before sending it, so one write() normally carries prefix,
// message and newline together. Each formatting pass uses its own copy of args.
void tvk_vwrite_line(int fd, const char *prefix, const char *fmt, va_list args)
{
	char local[TVK_LINE_LOCAL_SIZE], *line = local;
	size_t size = sizeof(local), len, done;
	// Saved here and put back at the end, so that logging an error does not change the errno the
	// caller may still want to examine.
	int saved_errno = errno, n;
	va_list copy;

	va_copy(copy, args);
	n = vsnprintf(NULL, 0, fmt, copy);
	va_end(copy);

	// prefix, message, newline and the formatter's terminator
	size_t need = strlen(prefix) + (0 < n ? (size_t)n : 0) + 2;

	// plain malloc: running out of memory here must not call the log again;
	// without the memory the line is cut to the local buffer
	if (need > size && NULL != (line = (char *)malloc(need)))
		size = need;
	else if (NULL == line)
		line = local;

	// One byte less than the buffer is offered to the prefix and the message, which leaves room
	// for the newline. The newline takes the place of the terminator, so from there on the line is
	// known only by len.
	len = tvk_strlcpy(line, prefix, size - 1);

	va_copy(copy, args);
	len += tvk_vsnprintf(line + len, size - 1 - len, fmt, copy);
	va_end(copy);

	line[len++] = '\n';

	for (done = 0; done < len;)
	{
		// write() may accept only part of the line, so done moves forward and the rest is sent in
		// the next round. An interrupted call is repeated, while another error drops the
		// remainder.
		ssize_t written = write(fd, line + done, len - done);

		if (-1 == written)
		{
			if (EINTR == errno)
				continue;

			break;
		}

		done += (size_t)written;
	}

	if (local != line)
		free(line);

	errno = saved_errno;
}

void tvk_error(const char *fmt, ...)
{
	char prefix[MAX_STRING_LEN];
	va_list args;

	tvk_snprintf(prefix, sizeof(prefix), "%s [%li]: ", progname, (long int)getpid());

	// what the stream still holds was written before this line
	fflush(stderr);

	va_start(args, fmt);
	tvk_vwrite_line(STDERR_FILENO, prefix, fmt, args);
	va_end(args);
}

// Appends formatted text at *offset and moves *offset behind it. When *str is NULL, the text is
// measured first and the size and offset of the caller are set here, so they need no initial
// values.
void tvk_snprintf_alloc(char **str, size_t *alloc_len, size_t *offset, const char *fmt, ...)
{
	va_list args;
	size_t avail, written;

	if (NULL == *str)
	{
		int len;

		va_start(args, fmt);
		// The two extra bytes are the terminator and one spare. A text of 3 characters gets 5
		// bytes, so the check in the loop compares 4 with 5 and does not double a buffer that
		// already fits.
		len = vsnprintf(NULL, 0, fmt, args);
		va_end(args);

		*alloc_len = (0 < len ? (size_t)len : 0) + 2;
		*offset = 0;
		*str = (char *)tvk_malloc(NULL, *alloc_len);
	}

	for (;;)
	{
		avail = *alloc_len - *offset;

		va_start(args, fmt);
		// A retry writes at the same place, since *offset moves only after the loop, and so
		// replaces the cut text of the round before.
		written = tvk_vsnprintf(*str + *offset, avail, fmt, args);
		va_end(args);

		// a text that reached the last byte may have been cut
		if (written + 1 != avail)
			break;

		*alloc_len *= 2;
		*str = (char *)tvk_realloc(*str, *alloc_len);
	}

	*offset += written;
}

// Appends at most n characters and stops early at a terminator in src. Space is reserved for all
// n, so a large n with a short src still enlarges the buffer.
void tvk_strncpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n)
{
	if (NULL == *str)
	{
		*alloc_len = n + 1;
		*offset = 0;
		*str = (char *)tvk_malloc(NULL, *alloc_len);
	}
	else if (*offset + n >= *alloc_len)
	{
		// Doubling zero would stay zero and the loop below would never end.
		if (0 == *alloc_len)
			*alloc_len = 1;

		while (*offset + n >= *alloc_len)
			*alloc_len *= 2;

		*str = (char *)tvk_realloc(*str, *alloc_len);
	}

	// n is tested before *src, so src needs no terminator when it holds at least n characters.
	while (0 != n && '\0' != *src)
	{
		(*str)[(*offset)++] = *src++;
		n--;
	}

	(*str)[*offset] = '\0';
}

void tvk_strcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src)
{
	tvk_strncpy_alloc(str, alloc_len, offset, src, strlen(src));
}

// A zero c appends nothing, because the copy stops at a terminator.
void tvk_chrcpy_alloc(char **str, size_t *alloc_len, size_t *offset, char c)
{
	const char buf[2] = {c, '\0'};

	tvk_strncpy_alloc(str, alloc_len, offset, buf, 1);
}

// Replaces sz_to bytes at offset with sz_from bytes. It works by lengths alone, so the data may
// contain zero bytes, and no terminator is added. The replaced block must lie within *data_len.
// The result is the change in length, by which positions behind the block shift: 5 bytes replaced
// by 2 give -3.
int tvk_replace_mem_dyn(char **data, size_t *data_alloc, size_t *data_len, size_t offset, size_t sz_to,
		const char *from, size_t sz_from)
{
	size_t new_len = *data_len - sz_to + sz_from;

	if (sz_from != sz_to)
	{
		if (new_len > *data_alloc)
		{
			if (0 == *data_alloc)
				*data_alloc = 1;

			while (new_len > *data_alloc)
				*data_alloc *= 2;

			*data = (char *)tvk_realloc(*data, *data_alloc);
		}

		// The tail moves before the new bytes are stored, since a longer replacement would
		// otherwise overwrite its start. Old and new place can overlap, hence memmove().
		memmove(*data + offset + sz_from, *data + offset + sz_to, *data_len - offset - sz_to);
		*data_len = new_len;
	}

	if (0 != sz_from)
		memcpy(*data + offset, from, sz_from);

	return (int)((long long)sz_from - (long long)sz_to);
}

// Copies at most siz - 1 characters and terminates dst unless siz is 0. Unlike the BSD strlcpy(),
// it returns the number of characters copied, not the length of src, so a cut cannot be seen from
// the result.
size_t tvk_strlcpy(char *dst, const char *src, size_t siz)
{
	const char *s = src;

	if (0 != siz)
	{
		while (0 != --siz && '\0' != *s)
			*dst++ = *s++;

		*dst = '\0';
	}

	return (size_t)(s - src);
}

void tvk_strlcat(char *dst, const char *src, size_t siz)
{
	// The search is bounded by siz: a dst without a terminator in that range gives len == siz and
	// is left alone.
	size_t len = strnlen(dst, siz);

	// no room for even one more character: leave dst as it is
	if (len + 1 >= siz)
		return;

	tvk_strlcpy(dst + len, src, siz - len);
}

// Cuts trailing characters found in charlist and returns how many were removed.
int tvk_rtrim(char *str, const char *charlist)
{
	size_t len;
	int count = 0;

	if (NULL == str || '\0' == *str)
		return 0;

	for (len = strlen(str); 0 < len && NULL != strchr(charlist, str[len - 1]); len--)
	{
		str[len - 1] = '\0';
		count++;
	}

	return count;
}

void tvk_ltrim(char *str, const char *charlist)
{
	size_t skip;

	if (NULL == str || '\0' == *str)
		return;

	if (0 == (skip = strspn(str, charlist)))
		return;

	// The extra byte takes the terminator along. The ranges overlap whenever the remaining text is
	// longer than the part skipped.
	memmove(str, str + skip, strlen(str + skip) + 1);
}

static int is_blank(char c)
{
	return ' ' == c || '\t' == c;
}

// Removes blanks and tabs around each item in place, so " a , b c ,d" with a comma becomes "a,b
// c,d". Blanks within an item stay, and an empty item keeps its delimiter.
void tvk_trim_str_list(char *list, char delimiter)
{
	char *in = list, *out = list;

	if (NULL == list)
		return;

	// out never passes in, so the items are moved left in one pass
	for (;;)
	{
		char *end, *last;

		while (is_blank(*in))
			in++;

		if (NULL == (end = strchr(in, delimiter)) || '\0' == delimiter)
			end = in + strlen(in);

		for (last = end; last > in && is_blank(last[-1]); last--)
			;

		memmove(out, in, (size_t)(last - in));
		out += last - in;

		if ('\0' == *end)
			break;

		*out++ = delimiter;
		in = end + 1;
	}

	*out = '\0';
}

void tvk_strlower(char *str)
{
	// The cast is needed because tolower() is undefined for negative values other than EOF, which
	// bytes above 0x7F can be where char is signed.
	for (; NULL != str && '\0' != *str; str++)
		*str = (char)tolower((unsigned char)*str);
}

void tvk_strupper(char *str)
{
	for (; NULL != str && '\0' != *str; str++)
		*str = (char)toupper((unsigned char)*str);
}

// Compares at most n characters without regard to case. Two NULLs are equal, and a NULL sorts
// after any text, the reverse of tvk_strcmp_null().
int tvk_strncasecmp(const char *s1, const char *s2, size_t n)
{
	if (NULL == s1 && NULL == s2)
		return 0;

	if (NULL == s1)
		return 1;

	if (NULL == s2)
		return -1;

	while (0 != n && '\0' != *s1 && '\0' != *s2 && tolower((unsigned char)*s1) == tolower((unsigned char)*s2))
	{
		s1++;
		s2++;
		n--;
	}

	// With n used up the texts are equal and neither pointer is read again. Otherwise the first
	// difference decides, and the terminator counts as the lowest character: "ab" sorts before
	// "ABC" when n is 3.
	return 0 == n ? 0 : tolower((unsigned char)*s1) - tolower((unsigned char)*s2);
}

char *tvk_strcasestr(const char *haystack, const char *needle)
{
	size_t sz_h, sz_n;

	if (NULL == needle || '\0' == *needle)
		return (char *)haystack;

	if (NULL == haystack || '\0' == *haystack)
		return NULL;

	sz_h = strlen(haystack);
	sz_n = strlen(needle);

	if (sz_h < sz_n)
		return NULL;

	// The last start is where the needle still fits: lengths 5 and 2 give starts 0 to 3. This
	// keeps end inside the text.
	for (const char *p = haystack, *end = haystack + sz_h - sz_n; p <= end; p++)
	{
		if (0 == tvk_strncasecmp(p, needle, sz_n))
			return (char *)p;
	}

	return NULL;
}

// Orders like strcmp(), with NULL equal to NULL and below any text, the empty one included.
int tvk_strcmp_null(const char *s1, const char *s2)
{
	if (NULL == s1)
		return NULL == s2 ? 0 : -1;

	if (NULL == s2)
		return 1;

	return strcmp(s1, s2);
}

// Counts two for each character in charlist and one for the others. The terminator is not
// included, so a buffer needs one byte more.
size_t tvk_get_escape_string_len(const char *src, const char *charlist)
{
	size_t len = 0;

	for (; '\0' != *src; src++, len++)
	{
		if (NULL != strchr(charlist, *src))
			len++;
	}

	return len;
}

static bool is_control_byte(unsigned char c)
{
	return 0x20 > c || 0x7F == c;
}

// Returns a new string in which a control byte becomes four characters, such as \x0a for a
// newline. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
char *tvk_str_escape_controls_dyn(const char *text)
{
	static const char hex[] = "0123456789abcdef";
	// Unsigned, so that bytes from 0x80 up do not count as negative and fall below 0x20 in the
	// control test.
	const unsigned char *p;
	size_t len = 0;

	for (p = (const unsigned char *)text; '\0' != *p; p++)
		len += is_control_byte(*p) ? 4 : 1;

	char *out = (char *)tvk_malloc(NULL, len + 1), *o = out;

	for (p = (const unsigned char *)text; '\0' != *p; p++)
	{
		if (!is_control_byte(*p))
		{
			*o++ = (char)*p;
			continue;
		}

		*o++ = '\\';
		*o++ = 'x';
		*o++ = hex[*p >> 4];
		*o++ = hex[*p & 0x0F];
	}

	*o = '\0';

	return out;
}

// The result points into path and lives as long as it does. A path that ends in a separator gives
// an empty name.
const char *get_program_name(const char *path)
{
	const char *filename = path;

	if (NULL == path)
		return NULL;

	for (const char *p = path; '\0' != *p; p++)
	{
		if ('/' == *p || '\\' == *p)
			filename = p + 1;
	}

	return filename;
}

void tvk_strarr_init(char ***arr)
{
	*arr = (char **)tvk_malloc(NULL, sizeof(char *));
	(*arr)[0] = NULL;
}

// Finds the end by walking to the closing NULL, so the cost of an add grows with the array. The
// new size covers the i old entries, the new one and the NULL.
void tvk_strarr_add(char ***arr, const char *entry)
{
	size_t i = 0;

	// an array never initialised is taken as empty
	if (NULL != *arr)
	{
		while (NULL != (*arr)[i])
			i++;
	}

	*arr = (char **)tvk_realloc(*arr, sizeof(char *) * (i + 2));
	(*arr)[i] = tvk_strdup(NULL, entry);
	(*arr)[i + 1] = NULL;
}

void tvk_strarr_free(char ***arr)
{
	if (NULL == *arr)
		return;

	for (char **p = *arr; NULL != *p; p++)
		tvk_free(*p);

	tvk_free(*arr);
}

// Tries 15 digits, which keeps 0.1 short, and reads the text back. If that is not the same double,
// 17 digits are used, which are enough to restore any double: 0.1 + 0.2 prints as
// 0.30000000000000004, not 0.3.
char *tvk_print_double(char *buffer, size_t size, double val)
{
	tvk_snprintf(buffer, size, "%.15G", val);

	if (atof(buffer) != val)
		tvk_snprintf(buffer, size, "%.17G", val);

	return buffer;
}

// Strips in a fixed order: outer spaces, one pair of quotes, then a plus sign if asked. A text of
// "+12" in quotes becomes 12 with the flag and +12 without it. Spaces inside the quotes stay.
void tvk_trim_number(char *str, int strip_plus_sign)
{
	char *left = str;
	size_t len;

	while (' ' == *left)
		left++;

	for (len = strlen(left); 0 < len && ' ' == left[len - 1]; len--)
		;

	if (2 <= len && '"' == left[0] && '"' == left[len - 1])
	{
		left++;
		len -= 2;
	}

	if (0 != strip_plus_sign && 0 < len && '+' == *left)
	{
		left++;
		len--;
	}

	memmove(str, left, len);
	str[len] = '\0';
}

void tvk_trim_integer(char *str)
{
	tvk_trim_number(str, 1);
}

void tvk_trim_float(char *str)
{
	tvk_trim_number(str, 0);
}

// Shortens a decimal text in place: "1.500" becomes "1.5" and "10.00" becomes "10". A text with an
// exponent is left alone, as its last zeros belong to the exponent.
void del_zeros(char *s)
{
	size_t len, dot = 0;
	int dots = 0;

	for (len = 0; '\0' != s[len]; len++)
	{
		if ('.' == s[len])
		{
			dots++;
			dot = len;
		}
		else if ('e' == s[len] || 'E' == s[len])
			return;
	}

	// Without a dot the zeros carry value, as in "100", and several dots mean it is not a plain
	// number.
	if (1 != dots)
		return;

	while (len > dot + 1 && '0' == s[len - 1])
		len--;

	// No decimals are left, so the dot goes too.
	if (len == dot + 1)
		len = dot;

	s[len] = '\0';
}

// enumeration texts

static const char *const process_type_names[TVK_PROCESS_TYPE_COUNT] = {"poller", "unreachable poller",
		"ipmi poller", "icmp pinger", "java poller", "http poller", "trapper", "snmp trapper", "proxy poller",
		"escalator", "history syncer", "discoverer", "alerter", "timer", "housekeeper", "data sender",
		"configuration syncer", "heartbeat sender", "self-monitoring", "vmware collector", "collector", "listener",
		"active checks", "task manager", "ipmi manager", "alert manager", "preprocessing manager",
		"preprocessing worker", "lld manager", "lld worker", "alert syncer"};

// The number is the index into the name table. One outside it ends the process.
const char *get_process_type_string(unsigned char proc_type)
{
	if (proc_type < TVK_PROCESS_TYPE_COUNT)
		return process_type_names[proc_type];

	THIS_SHOULD_NEVER_HAPPEN;
	exit(EXIT_FAILURE);
}

// The inverse lookup returns the table index as the type, so the names must stay in the order of
// the process type numbers. The match is exact, including case.
int get_process_type_by_name(const char *proc_type_str)
{
	if (NULL == proc_type_str)
		return PROCESS_TYPE_UNKNOWN;

	for (int i = 0; i < TVK_PROCESS_TYPE_COUNT; i++)
	{
		if (0 == strcmp(proc_type_str, process_type_names[i]))
			return i;
	}

	return PROCESS_TYPE_UNKNOWN;
}

// Expects a single program bit. A combination of several matches no case and gives "unknown".
const char *get_program_type_string(unsigned char program_type)
{
	switch (program_type)
	{
		case PROGRAM_BIT_SERVER:
			return "server";
		case PROGRAM_BIT_PROXY_ACTIVE:
		case PROGRAM_BIT_PROXY_PASSIVE:
			return "proxy";
		case PROGRAM_BIT_AGENTD:
			return "agent";
		case PROGRAM_BIT_SENDER:
			return "sender";
		case PROGRAM_BIT_GET:
			return "get";
		default:
			return "unknown";
	}
}

const char *tvk_result_string(int result)
{
	switch (result)
	{
		case SUCCEED:
			return "SUCCEED";
		case FAIL:
			return "FAIL";
		case NOTSUPPORTED:
			return "NOTSUPPORTED";
		case NETWORK_ERROR:
			return "NETWORK_ERROR";
		case TIMEOUT_ERROR:
			return "TIMEOUT_ERROR";
		case AGENT_ERROR:
			return "AGENT_ERROR";
		case GATEWAY_ERROR:
			return "GATEWAY_ERROR";
		case CONFIG_ERROR:
			return "CONFIG_ERROR";
		default:
			return "unknown";
	}
}

const char *tvk_sysinfo_ret_string(int ret)
{
	switch (ret)
	{
		case SYSINFO_SUCCEED:
			return "SYSINFO_SUCCEED";
		case SYSINFO_FAIL:
			return "SYSINFO_FAIL";
		default:
			return "SYSINFO_UNKNOWN";
	}
}

const char *tvk_permission_string(int perm)
{
	switch (perm)
	{
		case 0:
			return "dn";
		case 2:
			return "r";
		case 3:
			return "rw";
		default:
			return "unknown";
	}
}

const char *tvk_agent_type_string(tvk_item_type_t item_type)
{
	switch (item_type)
	{
		case ITEM_TYPE_TARVIK:
			return "Tarvik agent";
		case ITEM_TYPE_IPMI:
			return "IPMI agent";
		case ITEM_TYPE_JMX:
			return "JMX agent";
		case ITEM_TYPE_SNMP:
			return "SNMP agent";
		default:
			return "generic";
	}
}

const char *tvk_item_value_type_string(tvk_item_value_type_t value_type)
{
	switch (value_type)
	{
		case ITEM_VALUE_TYPE_FLOAT:
			return "Numeric (float)";
		case ITEM_VALUE_TYPE_STR:
			return "Character";
		case ITEM_VALUE_TYPE_LOG:
			return "Log";
		case ITEM_VALUE_TYPE_UINT64:
			return "Numeric (unsigned)";
		case ITEM_VALUE_TYPE_TEXT:
			return "Text";
		default:
			return "unknown";
	}
}

const char *tvk_interface_type_string(tvk_interface_type_t type)
{
	switch (type)
	{
		case INTERFACE_TYPE_AGENT:
			return "Tarvik agent";
		case INTERFACE_TYPE_SNMP:
			return "SNMP";
		case INTERFACE_TYPE_IPMI:
			return "IPMI";
		case INTERFACE_TYPE_JMX:
			return "JMX";
		case INTERFACE_TYPE_ANY:
			return "any";
		default:
			return "unknown";
	}
}

const char *tvk_item_logtype_string(int logtype)
{
	switch (logtype)
	{
		case 1:
			return "Information";
		case 2:
			return "Warning";
		case 4:
			return "Error";
		case 7:
			return "Failure Audit";
		case 8:
			return "Success Audit";
		case 9:
			return "Critical";
		case 10:
			return "Verbose";
		default:
			return "unknown";
	}
}

const char *tvk_dservice_type_string(tvk_dservice_type_t service)
{
	switch (service)
	{
		case SVC_SSH:
			return "SSH";
		case SVC_LDAP:
			return "LDAP";
		case SVC_SMTP:
			return "SMTP";
		case SVC_FTP:
			return "FTP";
		case SVC_HTTP:
			return "HTTP";
		case SVC_POP:
			return "POP";
		case SVC_NNTP:
			return "NNTP";
		case SVC_IMAP:
			return "IMAP";
		case SVC_TCP:
			return "TCP";
		case SVC_AGENT:
			return "Tarvik agent";
		case SVC_SNMPv1:
			return "SNMPv1 agent";
		case SVC_SNMPv2c:
			return "SNMPv2c agent";
		case SVC_ICMPPING:
			return "ICMP ping";
		case SVC_SNMPv3:
			return "SNMPv3 agent";
		case SVC_HTTPS:
			return "HTTPS";
		case SVC_TELNET:
			return "Telnet";
		default:
			return "unknown";
	}
}

const char *tvk_alert_type_string(int type)
{
	return 0 == type ? "message" : "script";
}

// Status 1 is worded by the alert type, and every status other than 0 and 1 reads as "failed".
const char *tvk_alert_status_string(int type, int status)
{
	switch (status)
	{
		case 0:
			return "in progress";
		case 1:
			return 0 == type ? "sent" : "executed";
		default:
			return "failed";
	}
}

const char *tvk_escalation_status_string(int status)
{
	switch (status)
	{
		case 0:
			return "active";
		case 2:
			return "sleep";
		case 3:
			return "completed";
		default:
			return "unknown";
	}
}

const char *tvk_trigger_value_string(int value)
{
	switch (value)
	{
		case 0:
			return "OK";
		case 1:
			return "PROBLEM";
		default:
			return "unknown";
	}
}

// State 1 gives "Unknown" with a capital letter, while a number without a text gives "unknown".
const char *tvk_trigger_state_string(int state)
{
	switch (state)
	{
		case 0:
			return "Normal";
		case 1:
			return "Unknown";
		default:
			return "unknown";
	}
}

const char *tvk_item_state_string(int state)
{
	switch (state)
	{
		case 0:
			return "Normal";
		case 1:
			return "Not supported";
		default:
			return "unknown";
	}
}

// The same value reads differently by source: 1 is "PROBLEM" for source 0, but for source 3 it
// goes to the trigger or item state text that the object selects.
const char *tvk_event_value_string(int source, int object, int value)
{
	if (0 == source)
	{
		switch (value)
		{
			case 0:
				return "RESOLVED";
			case 1:
				return "PROBLEM";
			default:
				return "unknown";
		}
	}

	if (3 == source)
	{
		switch (object)
		{
			case 0:
				return tvk_trigger_state_string(value);
			case 4:
			case 5:
				return tvk_item_state_string(value);
			default:
				return "unknown";
		}
	}

	return "unknown";
}
