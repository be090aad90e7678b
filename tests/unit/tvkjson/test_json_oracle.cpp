// Cross-check with Python's json module: validity and decoded content of texts where the two agree,
// and the builder's texts read back by Python.

#include "tvktest.h"

#include "tvkjson.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Reads one document per line (hex of its bytes) and prints "err" or a canonical form of what it holds:
// strings as s<hex of bytes>, numbers as n<their text>, t f z for true false null, pairs in text order.
const char *oracle_script = R"PY(
import json, sys

class Obj:
    def __init__(self, pairs):
        self.pairs = pairs

class Num:
    def __init__(self, text):
        self.text = text

def s(x):
    return 's' + x.encode('utf-8', 'surrogateescape').hex()

def canon(v):
    if isinstance(v, Obj):
        return '{' + ','.join(s(k) + ':' + canon(x) for k, x in v.pairs) + '}'
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, Num):
        return 'n' + v.text
    if v is True:
        return 't'
    if v is False:
        return 'f'
    if v is None:
        return 'z'
    return s(v)

for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')
    try:
        doc = json.loads(text, object_pairs_hook=Obj, parse_int=Num, parse_float=Num)
    except ValueError:
        print('err')
        continue
    try:
        print(canon(doc))
    except UnicodeEncodeError:
        print('unencodable')
)PY";

// Writes two lowercase digits per byte, the form Python's bytes.hex() gives, so both canonical
// forms can be compared as plain text.
std::string hex(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;

	// The loop variable is unsigned so that a byte such as 0xc3 yields the digits 12 and 3; a
	// negative char would index before the table.
	for (unsigned char c : s)
	{
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

// the same canonical form, read through our navigation
std::string canon(const char *p)
{
	// Each recursion level has its own jp and name buffer, so walking a nested value does not
	// disturb the iteration of its container.
	struct tvk_json_parse jp;
	std::string out;

	switch (__tvk_json_type(p))
	{
		case TVK_JSON_TYPE_OBJECT:
		{
			char name[2048];
			int pairs = 0;

			// The oracle's canonical form has no "!", so any failure marked with it shows up as a
			// mismatch.
			if (SUCCEED != tvk_json_brackets_open(p, &jp))
				return "!";
			out = "{";
			for (const char *v = NULL; NULL != (v = tvk_json_pair_next(&jp, v, name, sizeof(name))); pairs++)
				out += (0 == pairs ? "s" : ",s") + hex(name) + ":" + canon(v);
			// The count comes from a separate function and must match the pairs walked. Duplicates
			// count one by one: {"a":1,"a":2,"":""} has three pairs.
			if (pairs != tvk_json_count(&jp))
				out += "!";
			return out + "}";
		}
		case TVK_JSON_TYPE_ARRAY:
		{
			if (SUCCEED != tvk_json_brackets_open(p, &jp))
				return "!";
			out = "[";
			// The size is 1 only while out holds just "[", and an element adds at least one
			// character, so only the first element goes without a comma.
			for (const char *v = NULL; NULL != (v = tvk_json_next(&jp, v));)
				out += (1 == out.size() ? "" : ",") + canon(v);
			return out + "]";
		}
		default:
		{
			char *value = NULL;
			size_t alloc = 0;
			tvk_json_type_t type;

			// The integer type also covers fractions and exponents here: -1.5e10 must come back as
			// its own text, "n-1.5e10", to equal what Python keeps.
			if (NULL == tvk_json_decodevalue_dyn(p, &value, &alloc, &type))
				out = "!";
			else if (TVK_JSON_TYPE_STRING == type)
				out = "s" + hex(value);
			else if (TVK_JSON_TYPE_INT == type)
				out = std::string("n") + value;
			else
				out = (TVK_JSON_TYPE_TRUE == type ? "t" : TVK_JSON_TYPE_FALSE == type ? "f" : "z");
			// The decoded text has been copied into out by now, so the buffer can go on success
			// and failure alike.
			tvk_free(value);
			return out;
		}
	}
}

std::string ours(const std::string &text)
{
	struct tvk_json_parse jp;

	if (SUCCEED != tvk_json_open(text.c_str(), &jp))
		return "err";
	return canon(jp.start);
}

// runs the oracle once over all texts
std::vector<std::string> python(const std::vector<std::string> &texts)
{
	TempDir dir;
	std::vector<std::string> out;
	std::string script = dir.path + "/oracle.py", input = dir.path + "/input", output = dir.path + "/output";
	// The stream is a temporary, closed at the end of this statement, so the script is on disk
	// before python3 opens it.
	std::ofstream(script) << oracle_script;
	{
		// The inner block closes the input before the command runs. Hex keeps a text with line
		// breaks on one line, so output line i belongs to text i.
		std::ofstream in(input);
		for (const std::string &t : texts)
			in << hex(t) << "\n";
	}

	std::string cmd = "python3 " + script + " " + input + " > " + output;
	// A failed command leaves the vector empty, which the callers detect by its size.
	if (0 == system(cmd.c_str()))
	{
		std::ifstream res(output);
		for (std::string line; std::getline(res, line);)
			out.push_back(line);
	}

	return out;
}

} // namespace

TEST(JsonOracle, ParserAgreesWithPython)
{
	// Only texts on which both parsers agree belong here. "[1.]" for example does not: our
	// validator takes it, Python refuses it.
	const std::vector<std::string> texts = {
			// accepted by both
			"{}",
			" [ ] ",
			"\t\r\n{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}\n",
			"[0, -0, 1.5, -1.5e10, 2E-3, 1e+2, 0.25E-0, 1E400, 123456789012345678901234567890]",
			"[\"\\u00e9\\u20AC\\ud83d\\ude00\\uD834\\uDD1E\", \"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"a\\u0062c\"]",
			"[\"raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\", \"\x7f\", \"\xff\xfe\"]",
			"{\"a\":1,\"a\":2,\"\":\"\"}",
			"[[[[[]]]],{},[{}]]",
			"[ \"x\" , { \"y\" : [ 1 , 2 ] } ]",
			"{\"response\":\"success\",\"data\":[{\"key\":\"log[/var/log/messages,\\\"error\\\"]\",\"delay\":30,"
			"\"lastlogsize\":0,\"mtime\":0}],\"regexp\":[{\"name\":\"r\",\"expression\":\"^a{1,2}[]\"}]}",
			"[\"}\", \"]\", \"{\", \"[\", \",\", \":\"]",
			// refused by both
			"[1,]",
			"{\"a\":1,}",
			"[01]",
			"[-01]",
			"[.5]",
			"[+1]",
			"[-]",
			"[\"a\tb\"]",
			"[\"\x01\"]",
			"[\"\\x\"]",
			"[\"\\u12\"]",
			"[\"\\u12G4\"]",
			"[tru]",
			"[True]",
			"[NULL]",
			"{a:1}",
			"{\"a\" 1}",
			"{\"a\"}",
			"[1 2]",
			"[1] x",
			"{}{}",
			"[\"abc",
			"[1e]",
			"[1e+]",
			"[1E-]",
			"[",
			"{",
			"x",
			"[1.2.3]",
			"['a']",
			"[1,,2]",
			"{\"a\":1}}",
			"[\v1]",
			"[0x10]",
			"[\"\\",
			"{\"a\":[1}",
			"[\"a\"\"b\"]",
	};
	std::vector<std::string> expected = python(texts);

	// Must stop the test on a mismatch, since the loop below indexes expected by the position in
	// texts.
	ASSERT_EQ(texts.size(), expected.size()) << "python3 did not run";
	for (size_t i = 0; i < texts.size(); i++)
		EXPECT_EQ(expected[i], ours(texts[i])) << "text: " << texts[i];
}

TEST(JsonOracle, PythonReadsWhatTheBuilderWrites)
{
	struct tvk_json j;
	std::string expected = "{s" + hex("bytes") + ":[";

	// No call closes the root object, yet the buffer is read as a whole document below, so its
	// closing brace has to be there already.
	tvk_json_init(&j, 0);

	tvk_json_addarray(&j, "bytes");
	// Starts at 1 because a zero byte would end the C string. Bytes from 0x80 up are not valid
	// UTF-8 alone; the script's surrogateescape carries them through, so 0xff comes back as "sff".
	for (int c = 1; c < 256; c++)
	{
		std::string s(1, (char)c);
		tvk_json_addstring(&j, NULL, s.c_str(), TVK_JSON_TYPE_STRING);
		expected += (1 == c ? "s" : ",s") + hex(s);
	}
	tvk_json_close(&j);
	expected += "]";

	const std::vector<std::string> names = {"\"", "\\", "\t\n", "\x01\x1f", "/", "\xc3\xa9", "key[a,\"b\"]", ""};
	tvk_json_addobject(&j, "names");
	expected += ",s" + hex("names") + ":{";
	for (size_t i = 0; i < names.size(); i++)
	{
		// The same text serves as name and value, so escaping is checked in both positions, the
		// empty name included.
		tvk_json_addstring(&j, names[i].c_str(), names[i].c_str(), TVK_JSON_TYPE_STRING);
		expected += (0 == i ? "s" : ",s") + hex(names[i]) + ":s" + hex(names[i]);
	}
	tvk_json_close(&j);
	expected += "}";

	tvk_json_addarray(&j, "numbers");
	tvk_json_adduint64(&j, NULL, UINT64_MAX);
	tvk_json_addint64(&j, NULL, INT64_MIN);
	// JSON has no number for infinity, so null is expected, the "z" at the end of the array.
	tvk_json_addfloat(&j, NULL, HUGE_VAL);
	tvk_json_close(&j);
	expected += ",s" + hex("numbers") + ":[n18446744073709551615,n-9223372036854775808,z]";

	// A NULL string must become null and not the empty string, which would read back as a bare
	// "s".
	tvk_json_addstring(&j, "nothing", NULL, TVK_JSON_TYPE_STRING);
	expected += ",s" + hex("nothing") + ":z}";

	// buffer_size must not count a terminating zero: Python would refuse the extra character after
	// the document.
	std::vector<std::string> result = python({std::string(j.buffer, j.buffer_size)});
	ASSERT_EQ(1u, result.size()) << "python3 did not run";
	EXPECT_EQ(expected, result[0]);
	EXPECT_EQ(expected, ours(j.buffer));

	tvk_json_free(&j);
}
