// The old XML-like agent reply: one tag per value, each value Base64-encoded.

#include "common.h"

#include "base64.h"

#include <string>

// results up to this size minus one fit in the static buffer
#define TVK_XML_STATIC_SIZE 16384

static char xml_static_buffer[TVK_XML_STATIC_SIZE];

int xml_get_data_dyn(const char *xml, const char *tag, char **data)
{
	size_t len_tag = strlen(tag);
	std::string open_tag = std::string("<") + tag + ">", close_tag = std::string("</") + tag + ">";
	const char *start, *end;

	if (NULL == (start = strstr(xml, open_tag.c_str())) || NULL == (end = strstr(xml, close_tag.c_str())))
		return FAIL;

	start += len_tag + 2;

	if (end < start)
		return FAIL;

	size_t len = (size_t)(end - start);

	if (len < TVK_XML_STATIC_SIZE)
		*data = xml_static_buffer;
	else
		*data = (char *)tvk_malloc(NULL, len + 1);

	memcpy(*data, start, len);
	(*data)[len] = '\0';

	return SUCCEED;
}

void xml_free_data_dyn(char **data)
{
	if (xml_static_buffer == *data)
		*data = NULL;
	else
		tvk_free(*data);
}

// the decoded contents of tag into buf, terminated; an empty buf when the tag
// is missing
static int parse_tag(const char *xml, const char *tag, char *buf, int buf_len)
{
	char *data = NULL;
	int size = 0;

	TVK_ASSERT(NULL != buf);
	TVK_ASSERT(0 < buf_len);

	*buf = '\0';

	if (FAIL == xml_get_data_dyn(xml, tag, &data))
		return FAIL;

	// a one-byte buffer holds the terminator only
	if (1 < buf_len)
		str_base64_decode(data, buf, buf_len - 1, &size);

	buf[size] = '\0';
	xml_free_data_dyn(&data);

	return SUCCEED;
}

int comms_parse_response(const char *xml, char *host, int host_len, char *key, int key_len, char *data,
		int data_len, char *lastlogsize, int lastlogsize_len, char *timestamp, int timestamp_len, char *source,
		int source_len, char *severity, int severity_len)
{
	int ret = SUCCEED;

	TVK_ASSERT(NULL != xml);

	if (FAIL == parse_tag(xml, "host", host, host_len))
		ret = FAIL;

	if (FAIL == parse_tag(xml, "key", key, key_len))
		ret = FAIL;

	if (FAIL == parse_tag(xml, "data", data, data_len))
		ret = FAIL;

	parse_tag(xml, "lastlogsize", lastlogsize, lastlogsize_len);
	parse_tag(xml, "timestamp", timestamp, timestamp_len);
	parse_tag(xml, "source", source, source_len);
	parse_tag(xml, "severity", severity, severity_len);

	return ret;
}
