// The item list of the active checks: how a reply of the server adds,
// updates, restarts and removes items and replaces the global expressions,
// what each malformed part logs, and what one pass over the due items stores
// in the value buffer.

#include "tvktest.h"

#include "active_buffer.h"
#include "active_checks.h"
#include "agent_conf.h"
#include "alias.h"
#include "cfg.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkregexp.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace
{

// the lines fn logged, each as "<Level>: <message>"
template <typename F> std::vector<std::string> logged(F fn)
{
	std::vector<std::string> lines;
	std::string text;
	size_t start = 0, end;

	testing::internal::CaptureStderr();
	fn();
	text = testing::internal::GetCapturedStderr();

	while (std::string::npos != (end = text.find('\n', start)))
	{
		std::string line = text.substr(start, end - start);
		size_t pos = line.find("]: ");

		lines.push_back(std::string::npos == pos ? line : line.substr(pos + 3));
		start = end + 1;
	}

	return lines;
}

int no_upload(const char *, unsigned short, struct tvk_json *, int, const char **label)
{
	*label = "[connect] ";

	return FAIL;
}

class ActiveList : public TempDirTest
{
  protected:
	char *saved_hostname = CONFIG_HOSTNAME;
	int saved_buffer_size = CONFIG_BUFFER_SIZE, saved_level = tvk_log_level;
	bool with_buffer = false;

	void SetUp() override
	{
		// the warnings and errors, without the debug lines
		tvk_log_level = LOGLEVEL_WARNING;
		tvk_vector_ptr_create(&active_metrics);
		tvk_vector_ptr_create(&regexps);
		tvk_vector_pre_persistent_create(&pre_persistent_vec);
		tvk_vector_persistent_inactive_create(&persistent_inactive_vec);
	}

	void TearDown() override
	{
		for (int i = 0; i < active_metrics.values_num; i++)
			free_active_metric((TVK_ACTIVE_METRIC *)active_metrics.values[i]);

		tvk_vector_ptr_destroy(&active_metrics);
		tvk_regexp_clean_expressions(&regexps);
		tvk_vector_ptr_destroy(&regexps);
		tvk_clean_pre_persistent_elements(&pre_persistent_vec);
		tvk_vector_pre_persistent_destroy(&pre_persistent_vec);

		for (int i = 0; i < persistent_inactive_vec.values_num; i++)
		{
			tvk_free(persistent_inactive_vec.values[i].key_orig);
			tvk_free(persistent_inactive_vec.values[i].persistent_file_name);
		}

		tvk_vector_persistent_inactive_destroy(&persistent_inactive_vec);
		alias_list_free();

		if (with_buffer)
		{
			tvk_free_active_buffer();
			tvk_free(session_token);
			active_upload = tvk_active_upload;
			free_metrics();
		}

		CONFIG_HOSTNAME = saved_hostname;
		CONFIG_BUFFER_SIZE = saved_buffer_size;
		tvk_log_level = saved_level;
	}

	// applies a reply; the lines logged
	static std::vector<std::string> reply(const std::string &json)
	{
		return logged([&] { parse_list_of_checks(json.c_str(), "127.0.0.1", 10051); });
	}

	// a successful reply with the elements (JSON texts) in "data"
	static std::vector<std::string> list(const std::vector<std::string> &elements, const std::string &more = "")
	{
		std::string json = "{\"response\":\"success\",\"data\":[";

		for (size_t i = 0; i < elements.size(); i++)
			json += (0 == i ? "" : ",") + elements[i];

		return reply(json + "]" + more + "}");
	}

	static std::string element(const std::string &key, int delay = 1, tvk_uint64_t lastlogsize = 0, int mtime = 0)
	{
		return "{\"key\":\"" + key + "\",\"delay\":" + std::to_string(delay) +
				",\"lastlogsize\":" + std::to_string(lastlogsize) + ",\"mtime\":" + std::to_string(mtime) + "}";
	}

	static TVK_ACTIVE_METRIC *metric(int i)
	{
		return (TVK_ACTIVE_METRIC *)active_metrics.values[i];
	}

	static TVK_ACTIVE_METRIC *find(const std::string &key_orig)
	{
		for (int i = 0; i < active_metrics.values_num; i++)
		{
			if (key_orig == metric(i)->key_orig)
				return metric(i);
		}

		return NULL;
	}

	// "key_orig[=key] refresh lastlogsize mtime" of every item, "; " between
	static std::string items()
	{
		std::string s;

		for (int i = 0; i < active_metrics.values_num; i++)
		{
			const TVK_ACTIVE_METRIC *m = metric(i);

			s += (0 == i ? "" : "; ") + std::string(m->key_orig) +
					(0 == strcmp(m->key, m->key_orig) ? "" : "=" + std::string(m->key)) + " " +
					std::to_string(m->refresh) + " " + std::to_string(m->lastlogsize) + " " +
					std::to_string(m->mtime);
		}

		return s;
	}

	// "name/expression/type/delimiter/case" of every global expression
	static std::string expressions()
	{
		std::string s;

		for (int i = 0; i < regexps.values_num; i++)
		{
			const tvk_expression_t *e = (const tvk_expression_t *)regexps.values[i];

			s += (0 == i ? "" : "; ") + std::string(e->name) + "/" + e->expression + "/" +
					std::to_string(e->expression_type) + "/" +
					('\0' == e->exp_delimiter ? std::string("NUL") : std::string(1, e->exp_delimiter)) + "/" +
					std::to_string(e->case_sensitive);
		}

		return s;
	}

	// a value buffer of 100 slots whose uploads fail, for the pass over the
	// due items
	void start_buffer()
	{
		CONFIG_HOSTNAME = (char *)"h";
		CONFIG_BUFFER_SIZE = 100;
		tvk_init_active_buffer();
		session_token = tvk_strdup(NULL, "0123456789abcdef0123456789abcdef");
		active_upload = no_upload;
		last_valueid = 0;
		init_metrics();
		with_buffer = true;
	}

	// "key:value|state|lastlogsize" of every buffered value, value "-" for
	// a meta update
	static std::string buffered()
	{
		std::string s;

		for (int i = 0; i < buffer.count; i++)
		{
			const TVK_ACTIVE_BUFFER_ELEMENT *el = &buffer.data[i];

			s += (0 == i ? "" : "; ") + std::string(el->key) + ":" + (NULL != el->value ? el->value : "-") + "|" +
					std::to_string(el->state) + "|" + std::to_string(el->lastlogsize);
		}

		return s;
	}

	// the lines logged by one pass over the due items
	static std::vector<std::string> pass()
	{
		return logged([] { process_active_checks("127.0.0.1", 10051); });
	}
};

#define TAG_WARNING(tag) "Warning: cannot retrieve value of tag \"" tag "\""

TEST_F(ActiveList, ElementRules)
{
	struct
	{
		const char *element;
		const char *items; // as items() gives them
		std::vector<std::string> log;
	} cases[] = {
			{"{\"key\":\"agent.ping\",\"delay\":30,\"lastlogsize\":5,\"mtime\":7}", "agent.ping 30 5 7", {}},
			{"{\"delay\":1,\"lastlogsize\":0,\"mtime\":0}", "", {TAG_WARNING("key")}},
			{"{\"key\":\"\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0}", "", {TAG_WARNING("key")}},
			{"{\"key\":\"agent.ping\",\"key_orig\":\"\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0}",
					"agent.ping 1 0 0", {}},
			{"{\"key\":\"agent.ping\",\"key_orig\":\"ping\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0}",
					"ping=agent.ping 1 0 0", {}},
			// delay
			{"{\"key\":\"agent.ping\",\"lastlogsize\":0,\"mtime\":0}", "", {TAG_WARNING("delay")}},
			{"{\"key\":\"agent.ping\",\"delay\":\"\",\"lastlogsize\":0,\"mtime\":0}", "", {TAG_WARNING("delay")}},
			{"{\"key\":\"agent.ping\",\"delay\":0,\"lastlogsize\":0,\"mtime\":0}", "agent.ping 0 0 0", {}},
			{"{\"key\":\"agent.ping\",\"delay\":\"45\",\"lastlogsize\":0,\"mtime\":0}", "agent.ping 45 0 0", {}},
			{"{\"key\":\"agent.ping\",\"delay\":2678400,\"lastlogsize\":0,\"mtime\":0}", "agent.ping 2678400 0 0",
					{}},
			{"{\"key\":\"agent.ping\",\"delay\":2678401,\"lastlogsize\":0,\"mtime\":0}", "",
					{TAG_WARNING("delay")}},
			{"{\"key\":\"agent.ping\",\"delay\":-5,\"lastlogsize\":0,\"mtime\":0}", "", {TAG_WARNING("delay")}},
			{"{\"key\":\"agent.ping\",\"delay\":99999999999,\"lastlogsize\":0,\"mtime\":0}", "",
					{TAG_WARNING("delay")}},
			{"{\"key\":\"agent.ping\",\"delay\":99999999999999999999999,\"lastlogsize\":0,\"mtime\":0}", "",
					{TAG_WARNING("delay")}},
			{"{\"key\":\"agent.ping\",\"delay\":1.5,\"lastlogsize\":0,\"mtime\":0}", "", {TAG_WARNING("delay")}},
			{"{\"key\":\"agent.ping\",\"delay\":\"30s\",\"lastlogsize\":0,\"mtime\":0}", "",
					{TAG_WARNING("delay")}},
			// lastlogsize
			{"{\"key\":\"agent.ping\",\"delay\":1,\"mtime\":0}", "", {TAG_WARNING("lastlogsize")}},
			{"{\"key\":\"agent.ping\",\"delay\":1,\"lastlogsize\":-1,\"mtime\":0}", "",
					{TAG_WARNING("lastlogsize")}},
			{"{\"key\":\"agent.ping\",\"delay\":1,\"lastlogsize\":\"\",\"mtime\":0}", "",
					{TAG_WARNING("lastlogsize")}},
			{"{\"key\":\"agent.ping\",\"delay\":1,\"lastlogsize\":18446744073709551616,\"mtime\":0}", "",
					{TAG_WARNING("lastlogsize")}},
			{"{\"key\":\"agent.ping\",\"delay\":1,\"lastlogsize\":18446744073709551615,\"mtime\":0}",
					"agent.ping 1 18446744073709551615 0", {}},
			// mtime: missing or empty is 0, after the warning
			{"{\"key\":\"agent.ping\",\"delay\":1,\"lastlogsize\":3}", "agent.ping 1 3 0", {TAG_WARNING("mtime")}},
			{"{\"key\":\"agent.ping\",\"delay\":1,\"lastlogsize\":3,\"mtime\":\"\"}", "agent.ping 1 3 0",
					{TAG_WARNING("mtime")}},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.element);
		EXPECT_EQ(c.log, list({c.element}));
		EXPECT_EQ(c.items, items());
		// the next case starts without items
		list({});
	}
}

// A skipped element leaves the others of the list alone.
TEST_F(ActiveList, SkippedElementsDoNotStopTheList)
{
	EXPECT_EQ((std::vector<std::string>{TAG_WARNING("delay"), TAG_WARNING("lastlogsize")}),
			list({element("a.first"), element("agent.version", -5), element("agent.hostname"),
					"{\"key\":\"system.run[echo x]\",\"delay\":1,\"lastlogsize\":-1,\"mtime\":0}",
					element("a.last")}));
	EXPECT_EQ("a.first 1 0 0; agent.hostname 1 0 0; a.last 1 0 0", items());
}

// Replies that are not a usable list change neither the items nor the
// global expressions.
TEST_F(ActiveList, RepliesThatAreNotAList)
{
	const std::string regexp = ",\"regexp\":[{\"name\":\"r\",\"expression\":\"x\",\"expression_type\":3,"
							   "\"exp_delimiter\":\",\",\"case_sensitive\":1}]";
	// the error text tells what is wrong with this reply, not with an
	// earlier one
	struct
	{
		const char *reply;
		std::string log; // the one line logged, or its start
		bool whole;
	} cases[] = {
			{"not JSON", "Error: cannot parse list of active checks: cannot parse as a valid JSON object", false},
			{"{\"response\":\"success\",\"data\":{}}",
					"Error: cannot parse list of active checks: \"data\" is not an array", true},
			{"{\"data\":[]}", "Error: cannot parse list of active checks: cannot find pair with name \"response\"",
					true},
			{"{\"response\":\"failed\",\"info\":\"host [h] not found\",\"data\":[]}",
					"Warning: no active checks on server [127.0.0.1:10051]: host [h] not found", true},
			{"{\"response\":\"failed\",\"data\":[]}", "Warning: no active checks on server", true},
			{"{\"response\":\"success\"}",
					"Error: cannot parse list of active checks: cannot find pair with name \"data\"", true},
			{"{\"response\":\"success\",\"data\":\"x\"}",
					"Error: cannot parse list of active checks: cannot open JSON object or array", false},
	};

	list({element("agent.ping")}, regexp);

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.reply);
		std::vector<std::string> log = reply(c.reply);

		ASSERT_EQ(1u, log.size());
		EXPECT_EQ(c.log, c.whole ? log[0] : log[0].substr(0, c.log.size()));

		EXPECT_EQ("agent.ping 1 0 0", items());
		EXPECT_EQ("r/x/3/,/1", expressions());
	}
}

// An element that is not an object ends the parse where it stands: the items
// before it are taken, nothing is removed and the expressions stay.
TEST_F(ActiveList, ElementThatIsNotAnObjectEndsTheParse)
{
	list({element("old.item")},
			",\"regexp\":[{\"name\":\"r\",\"expression\":\"x\",\"expression_type\":3,"
			"\"exp_delimiter\":\"\",\"case_sensitive\":0}]");

	std::vector<std::string> log = list({element("agent.ping"), "1", element("agent.hostname")});

	ASSERT_EQ(1u, log.size());
	EXPECT_EQ(0u, log[0].find("Error: cannot parse list of active checks: ")) << log[0];
	EXPECT_EQ("old.item 1 0 0; agent.ping 1 0 0", items());
	EXPECT_EQ("r/x/3/NUL/0", expressions());
}

TEST_F(ActiveList, GlobalExpressionsAreReplaced)
{
	struct
	{
		const char *row;
		const char *expressions;
		std::vector<std::string> log;
	} cases[] = {
			{"{\"name\":\"n\",\"expression\":\"e.*\",\"expression_type\":0,\"exp_delimiter\":\",\","
			 "\"case_sensitive\":1}",
					"n/e.*/0/,/1", {}},
			{"{\"name\":\"\",\"expression\":\"e\",\"expression_type\":\"1\",\"exp_delimiter\":\"\","
			 "\"case_sensitive\":\"0\"}",
					"/e/1/NUL/0", {}},
			{"{\"expression\":\"e\",\"expression_type\":0,\"exp_delimiter\":\",\",\"case_sensitive\":1}", "",
					{TAG_WARNING("name")}},
			{"{\"name\":\"n\",\"expression\":\"\",\"expression_type\":0,\"exp_delimiter\":\",\","
			 "\"case_sensitive\":1}",
					"", {TAG_WARNING("expression")}},
			{"{\"name\":\"n\",\"expression\":\"e\",\"exp_delimiter\":\",\",\"case_sensitive\":1}", "",
					{TAG_WARNING("expression_type")}},
			{"{\"name\":\"n\",\"expression\":\"e\",\"expression_type\":0,\"case_sensitive\":1}", "",
					{TAG_WARNING("exp_delimiter")}},
			{"{\"name\":\"n\",\"expression\":\"e\",\"expression_type\":0,\"exp_delimiter\":\",\","
			 "\"case_sensitive\":\"\"}",
					"", {TAG_WARNING("case_sensitive")}},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.row);
		list({},
				",\"regexp\":[{\"name\":\"old\",\"expression\":\"o\",\"expression_type\":3,"
				"\"exp_delimiter\":\",\",\"case_sensitive\":1}]");
		ASSERT_EQ("old/o/3/,/1", expressions());
		EXPECT_EQ(c.log, list({}, ",\"regexp\":[" + std::string(c.row) + "]"));
		EXPECT_EQ(c.expressions, expressions());
	}

	// a list without expressions clears them; a row that is not an object
	// ends the rows where it stands
	list({},
			",\"regexp\":[{\"name\":\"a\",\"expression\":\"1\",\"expression_type\":3,\"exp_delimiter\":\",\","
			"\"case_sensitive\":1}]");
	list({});
	EXPECT_EQ("", expressions());

	std::vector<std::string> log = list({},
			",\"regexp\":[{\"name\":\"a\",\"expression\":\"1\",\"expression_type\":3,"
			"\"exp_delimiter\":\",\",\"case_sensitive\":1},2,{\"name\":\"b\",\"expression\":\"2\","
			"\"expression_type\":3,\"exp_delimiter\":\",\",\"case_sensitive\":1}]");
	ASSERT_EQ(1u, log.size());
	EXPECT_EQ(0u, log[0].find("Error: cannot parse list of active checks: ")) << log[0];
	EXPECT_EQ("a/1/3/,/1", expressions());
}

TEST_F(ActiveList, FlagsFromTheResolvedKey)
{
	struct
	{
		const char *key;
		unsigned char flags;
	} cases[] = {
			{"log[/f]", ACTIVE_FLAG_LOG}, {"logrt[/f]", ACTIVE_FLAG_LOGRT},
			{"log.count[/f]", ACTIVE_FLAG_LOG | ACTIVE_FLAG_COUNT},
			{"logrt.count[/f]", ACTIVE_FLAG_LOGRT | ACTIVE_FLAG_COUNT}, {"eventlog[System]", ACTIVE_FLAG_EVENTLOG},
			{"eventlog_ext[System]", ACTIVE_FLAG_EVENTLOG_EXT}, {"agent.ping", 0}, {"log", 0}, {"logx[/f]", 0},
			{"logrt.countx[/f]", 0}, {"my.log", ACTIVE_FLAG_LOG}, // an alias of log[/f]
			{"my.ping", 0}, // an alias of a key that is not a log key
	};

	add_alias("my.log", "log[/f]");
	add_alias("my.ping", "logrt.count");

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		list({element(c.key)});
		ASSERT_EQ(1, active_metrics.values_num);
		EXPECT_EQ(ACTIVE_FLAG_NEW | c.flags, metric(0)->flags);
		list({});
	}

	// the item evaluates what the alias names and is known by what the
	// server sent
	list({element("my.log")});
	EXPECT_EQ("my.log=log[/f] 1 0 0", items());
}

TEST_F(ActiveList, NewItems)
{
	list({element("log[/a]", 5, 0, 3), element("log[/b]", 7, 12, 4)});

	ASSERT_EQ(2, active_metrics.values_num);
	EXPECT_EQ(1, metric(0)->skip_old_data) << "lastlogsize 0 starts at the end of the files";
	EXPECT_EQ(0, metric(1)->skip_old_data);

	for (int i = 0; i < 2; i++)
	{
		const TVK_ACTIVE_METRIC *m = metric(i);

		EXPECT_EQ(0, m->nextcheck);
		EXPECT_EQ(ACTIVE_STATE_NORMAL, m->state);
		EXPECT_EQ(0, m->refresh_unsupported);
		EXPECT_EQ(0, m->logfiles_num);
		EXPECT_EQ(NULL, m->logfiles);
		EXPECT_EQ(NULL, m->persistent_file_name);
	}
}

// A known key_orig updates its item: a changed delay makes it due at once, a
// not-supported item is retried, the log position stays with the agent.
TEST_F(ActiveList, KnownItemIsUpdated)
{
	std::string file = tmp.write("state", "{}");
	TVK_ACTIVE_METRIC *m;

	list({element("log[/a]", 5, 10, 3)});
	m = metric(0);
	m->lastlogsize = 100;
	m->mtime = 50;
	m->nextcheck = 1234;
	m->state = ACTIVE_STATE_NOTSUPPORTED;
	m->start_time = 1.5;
	m->processed_bytes = 9;
	m->persistent_file_name = tvk_strdup(NULL, file.c_str());
	tvk_add_to_persistent_inactive_list(&persistent_inactive_vec, "log[/a]", file.c_str());

	list({element("log[/a]", 5, 10, 3)});
	ASSERT_EQ(m, metric(0));
	EXPECT_EQ(1234, m->nextcheck) << "same delay";
	EXPECT_EQ(1, m->refresh_unsupported);
	EXPECT_EQ(0.0, m->start_time);
	EXPECT_EQ(0u, m->processed_bytes);
	EXPECT_EQ(0, persistent_inactive_vec.values_num) << "the file is in use again";

	list({element("log[/a]", 6, 10, 3)});
	EXPECT_EQ("log[/a] 6 100 50", items());
	EXPECT_EQ(0, m->nextcheck);
	EXPECT_EQ(file, m->persistent_file_name);
	EXPECT_TRUE(std::filesystem::exists(file));
}

// Another key for a known key_orig starts the item over, with the position
// of the list and without its old state file and pending record.
TEST_F(ActiveList, NewKeyForAKnownKeyOrigRestartsTheItem)
{
	std::string file = tmp.write("state", "{}");
	TVK_ACTIVE_METRIC *m;

	list({"{\"key\":\"log[/a]\",\"key_orig\":\"item\",\"delay\":5,\"lastlogsize\":10,\"mtime\":3}"});
	m = metric(0);
	m->lastlogsize = 100;
	m->big_rec = 1;
	m->use_ino = 2;
	m->error_count = 3;
	m->start_time = 1.5;
	m->processed_bytes = 9;
	m->logfiles = (struct st_logfile *)tvk_calloc(NULL, 1, sizeof(struct st_logfile));
	m->logfiles[0].filename = tvk_strdup(NULL, "/a");
	m->logfiles_num = 1;
	m->persistent_file_name = tvk_strdup(NULL, file.c_str());
	tvk_find_or_create_prep_vec_element(&pre_persistent_vec, "item", file.c_str());
	tvk_add_to_persistent_inactive_list(&persistent_inactive_vec, "item", file.c_str());

	std::vector<std::string> log =
			list({"{\"key\":\"log[/b]\",\"key_orig\":\"item\",\"delay\":5,\"lastlogsize\":20,\"mtime\":4}"});

	EXPECT_EQ(std::vector<std::string>{}, log);
	ASSERT_EQ(m, metric(0));
	EXPECT_EQ("item=log[/b] 5 20 4", items());
	EXPECT_EQ(0, m->big_rec);
	EXPECT_EQ(0, m->use_ino);
	EXPECT_EQ(0, m->error_count);
	EXPECT_EQ(0, m->logfiles_num);
	EXPECT_EQ(NULL, m->logfiles);
	EXPECT_EQ(0.0, m->start_time);
	EXPECT_EQ(0u, m->processed_bytes);
	EXPECT_EQ(NULL, m->persistent_file_name);
	EXPECT_FALSE(std::filesystem::exists(file));
	EXPECT_EQ(0, pre_persistent_vec.values_num);
	EXPECT_EQ(0, persistent_inactive_vec.values_num);
}

// The kind of item follows the new key: a log item whose key_orig now
// stands for another kind of key is no longer read as a log, nor the other
// way round.
TEST_F(ActiveList, NewKeyForAKnownKeyOrigTakesTheFlagsOfTheNewKey)
{
	const struct
	{
		const char *from, *to;
		unsigned char flags;
	} cases[] = {
			{"log[/a]", "logrt[/a.*]", ACTIVE_FLAG_LOGRT},
			{"log[/a]", "agent.ping", 0},
			{"agent.ping", "log.count[/a]", ACTIVE_FLAG_LOG | ACTIVE_FLAG_COUNT},
			{"logrt[/a.*]", "eventlog[System]", ACTIVE_FLAG_EVENTLOG},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
		list({});
		list({"{\"key\":\"" + std::string(c.from) +
				"\",\"key_orig\":\"item\",\"delay\":5,\"lastlogsize\":1,"
				"\"mtime\":0}"});
		ASSERT_EQ(1, active_metrics.values_num);
		metric(0)->flags &= ~ACTIVE_FLAG_NEW;
		list({"{\"key\":\"" + std::string(c.to) +
				"\",\"key_orig\":\"item\",\"delay\":5,\"lastlogsize\":1,"
				"\"mtime\":0}"});
		ASSERT_EQ(1, active_metrics.values_num);
		EXPECT_EQ(c.flags, metric(0)->flags);
	}
}

TEST_F(ActiveList, StateFileThatCannotBeRemovedIsReported)
{
	// a directory with something in it cannot be unlinked
	std::string file = tmp.mkdir("state");

	tmp.write("state/x", "");

	list({"{\"key\":\"log[/a]\",\"key_orig\":\"item\",\"delay\":5,\"lastlogsize\":10,\"mtime\":3}"});
	metric(0)->persistent_file_name = tvk_strdup(NULL, file.c_str());

	std::vector<std::string> log =
			list({"{\"key\":\"log[/b]\",\"key_orig\":\"item\",\"delay\":5,\"lastlogsize\":10,\"mtime\":3}"});

	ASSERT_EQ(1u, log.size());
	EXPECT_EQ(0u, log[0].find("Warning: cannot remove persistent file \"" + file + "\": ")) << log[0];
	EXPECT_EQ(NULL, metric(0)->persistent_file_name);
}

// Items the list no longer names are removed, except a not-supported log
// item that reads in mode "skip" and did not start at the end of its files.
TEST_F(ActiveList, ItemsMissingFromTheListAreRemoved)
{
	struct
	{
		const char *key;
		unsigned char state;
		tvk_uint64_t lastlogsize; // 0 gives skip_old_data 1
		bool stays;
	} cases[] = {
			{"log[/f,,,,skip]", ACTIVE_STATE_NOTSUPPORTED, 5, true},
			{"log[/f,,,,skip,,]", ACTIVE_STATE_NOTSUPPORTED, 5, true},
			{"log[/f,,,,skip,,,]", ACTIVE_STATE_NOTSUPPORTED, 5, false},
			{"log.count[/f,,,,skip]", ACTIVE_STATE_NOTSUPPORTED, 5, true},
			{"log.count[/f,,,,skip,]", ACTIVE_STATE_NOTSUPPORTED, 5, true},
			{"log.count[/f,,,,skip,,]", ACTIVE_STATE_NOTSUPPORTED, 5, false},
			{"log[/f,,,,skip]", ACTIVE_STATE_NORMAL, 5, false},
			{"log[/f,,,,skip]", ACTIVE_STATE_NOTSUPPORTED, 0, false},
			{"log[/f,,,,all]", ACTIVE_STATE_NOTSUPPORTED, 5, false},
			{"log[/f,,,skip]", ACTIVE_STATE_NOTSUPPORTED, 5, false},
			{"logrt[/f,,,,skip]", ACTIVE_STATE_NOTSUPPORTED, 5, false},
			{"log[/f,,,,skip", ACTIVE_STATE_NOTSUPPORTED, 5, false},
			{"agent.ping", ACTIVE_STATE_NOTSUPPORTED, 5, false},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		list({element(c.key, 1, c.lastlogsize)});
		ASSERT_EQ(1, active_metrics.values_num);
		metric(0)->state = c.state;
		EXPECT_EQ(std::vector<std::string>{}, list({}));
		EXPECT_EQ(c.stays ? 1 : 0, active_metrics.values_num);

		if (c.stays)
		{
			// the server names it again: it is the same item
			list({element(c.key, 1, c.lastlogsize)});
			EXPECT_EQ(1, active_metrics.values_num);
			metric(0)->state = ACTIVE_STATE_NORMAL;
			list({});
			EXPECT_EQ(0, active_metrics.values_num);
		}
	}
}

// A refresh finds each named item whatever the order of the new list, keeps
// its schedule, and removes only those left out.
TEST_F(ActiveList, SecondListKeepsNamedItemsWhateverTheOrder)
{
	const std::vector<std::string> first = {"k0", "k1", "k2", "k3", "k4"};
	const struct
	{
		const char *name;
		std::vector<std::string> second;
	} cases[] = {
			{"same order", {"k0", "k1", "k2", "k3", "k4"}},
			{"reversed", {"k4", "k3", "k2", "k1", "k0"}},
			{"first and middle left out", {"k1", "k3", "k4"}},
			{"last left out, one new in front", {"new", "k0", "k1", "k2", "k3"}},
			{"named twice", {"k2", "k2", "k0", "k0"}},
			{"none", {}},
	};
	auto elements = [](const std::vector<std::string> &keys) {
		std::vector<std::string> e;

		for (const auto &k : keys)
			e.push_back(element(k));

		return e;
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.name);
		list({});
		list(elements(first));

		// a state a refresh must keep for items it names again
		for (int i = 0; i < active_metrics.values_num; i++)
			metric(i)->nextcheck = 1000 + i;

		list(elements(c.second));

		std::map<std::string, int> want, got;

		for (const auto &k : c.second)
		{
			auto at = std::find(first.begin(), first.end(), k);

			want[k] = first.end() == at ? 0 : 1000 + (int)(at - first.begin());
		}

		for (int i = 0; i < active_metrics.values_num; i++)
			EXPECT_TRUE(got.emplace(metric(i)->key_orig, metric(i)->nextcheck).second) << metric(i)->key_orig;

		EXPECT_EQ(want, got);
	}
}

// The last item takes the place of a removed one and is examined in turn;
// a removed item's state file waits on the inactive list.
TEST_F(ActiveList, RemovalExaminesTheItemMovedIntoThePlace)
{
	std::string file = tmp.write("state", "{}");

	list({element("a"), element("b"), element("c"), element("d")});
	metric(0)->persistent_file_name = tvk_strdup(NULL, file.c_str());
	list({element("b")});
	EXPECT_EQ("b 1 0 0", items());
	ASSERT_EQ(1, persistent_inactive_vec.values_num);
	EXPECT_STREQ("a", persistent_inactive_vec.values[0].key_orig);
	EXPECT_EQ(file, persistent_inactive_vec.values[0].persistent_file_name);
	EXPECT_TRUE(std::filesystem::exists(file)) << "removed only after a while";

	list({element("b"), element("c"), element("d")});
	list({element("d"), element("c")});
	EXPECT_EQ("d 1 0 0; c 1 0 0", items());
}

// One pass over the due items: what each kind of item stores, and when a
// log item sends a position without a value.
TEST_F(ActiveList, PassStoresValuesAndMetaUpdates)
{
	std::string empty = tmp.write("empty.log", ""), lines = tmp.write("lines.log", "one\ntwo\n");
	std::string log_empty = "log[" + empty + "]", log_nomatch = "log[" + lines + ",nomatch]";

	start_buffer();
	list({element("agent.ping", 3600), element("agent.hostname", 0), element("eventlog[System]"),
			element(log_empty), element(log_nomatch, 1, 4)});

	std::vector<std::string> log = pass();

	EXPECT_EQ((std::vector<std::string>{
					  "Warning: active check \"agent.hostname\" is not supported: Incorrect update interval.",
					  "Warning: active check \"eventlog[System]\" is not supported: Unknown error.",
			  }),
			log);
	// the new log items report their positions once: the empty file at its
	// end, the other after the lines that did not match
	EXPECT_EQ("agent.ping:1|0|0; agent.hostname:Incorrect update interval.|1|0; "
			  "eventlog[System]:Unknown error.|1|0; " +
					log_empty + ":-|0|0; " + log_nomatch + ":-|0|8",
			buffered());

	for (int i = 0; i < active_metrics.values_num; i++)
	{
		if (ACTIVE_STATE_NORMAL == metric(i)->state)
		{
			EXPECT_EQ(0, metric(i)->flags & ACTIVE_FLAG_NEW) << metric(i)->key;
		}
	}

	// nothing changed: no meta update; not-supported items wait for the
	// next list
	for (int i = 0; i < active_metrics.values_num; i++)
		metric(i)->nextcheck = 0;

	int count = buffer.count;

	EXPECT_EQ(std::vector<std::string>{}, pass());
	ASSERT_EQ(count + 1, buffer.count);
	EXPECT_STREQ("agent.ping", buffer.data[count].key);

	// an item that is not due is left alone
	EXPECT_EQ(std::vector<std::string>{}, pass());
	EXPECT_EQ(count + 1, buffer.count);

	// lines that do not match move the position without a value
	tmp.write("lines.log", "one\ntwo\nthree\n");
	find(log_nomatch)->nextcheck = 0;
	EXPECT_EQ(std::vector<std::string>{}, pass());
	ASSERT_EQ(count + 2, buffer.count);
	EXPECT_EQ(log_nomatch + ":-|0|14", buffered().substr(buffered().rfind("; ") + 2));
}

// A log item that fails is not supported once the log check stops letting
// its errors pass; when it works again after the next list, it reports its
// position even with nothing to send.
TEST_F(ActiveList, LogItemThatWorksAgainReportsItsPosition)
{
	std::string file = tmp.write("later.log", "line\n"), key = "log[" + file + "]";

	start_buffer();
	list({element(key, 1, 0)});
	EXPECT_EQ(std::vector<std::string>{}, pass());
	ASSERT_EQ(1, buffer.count) << "the first position";
	EXPECT_EQ(0, metric(0)->flags & ACTIVE_FLAG_NEW);

	// the log check lets the first two errors pass in silence: nothing is
	// stored.  The file is moved away and back, not made anew: a new file
	// may or may not get the old inode, and with another one its line would
	// be read again
	std::filesystem::rename(file, file + ".away");

	for (int i = 0; i < 2; i++)
	{
		metric(0)->nextcheck = 0;
		EXPECT_EQ(std::vector<std::string>{}, pass());
		EXPECT_EQ(1, buffer.count);
	}

	metric(0)->nextcheck = 0;

	std::vector<std::string> log = pass();

	ASSERT_EQ(1u, log.size());
	EXPECT_EQ(0u, log[0].find("Warning: active check \"" + key + "\" is not supported: ")) << log[0];
	ASSERT_EQ(2, buffer.count);
	EXPECT_EQ(ACTIVE_STATE_NOTSUPPORTED, buffer.data[1].state);
	EXPECT_EQ(5u, buffer.data[1].lastlogsize);

	std::filesystem::rename(file + ".away", file);
	metric(0)->nextcheck = 0;
	EXPECT_EQ(std::vector<std::string>{}, pass()) << "not retried before the next list";
	EXPECT_EQ(2, buffer.count);

	list({element(key, 1, 0)});
	EXPECT_EQ(1, metric(0)->refresh_unsupported);
	EXPECT_EQ(std::vector<std::string>{}, pass());
	ASSERT_EQ(3, buffer.count);
	EXPECT_EQ(NULL, buffer.data[2].value);
	EXPECT_EQ(ACTIVE_STATE_NORMAL, buffer.data[2].state);
	EXPECT_EQ(5u, buffer.data[2].lastlogsize);
	EXPECT_EQ(ACTIVE_STATE_NORMAL, metric(0)->state);
	EXPECT_EQ(0, metric(0)->refresh_unsupported);
}

} // namespace
