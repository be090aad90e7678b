// Aliases: exact and "[*]" resolution, duplicates, and their -p output.
#include "tvktest.h"
#include "sysinfo.h"
#include "alias.h"
#include "log.h"

#include <string>

namespace
{

// The alias list is global to the process. It must be emptied after each test, because adding the
// same names again in the next SetUp would end the program as duplicates.
class Aliases : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// oldest first: the list holds the newest first
		add_alias("a.b", "system.uptime");
		add_alias("my.fs[*]", "vfs.fs.size[*]");
		// The value has no "[*]", so the parameters of the key are dropped: "fixed.fs[/home]"
		// still gives "vfs.fs.size[/,free]".
		add_alias("fixed.fs[*]", "vfs.fs.size[/,free]");
		add_alias("x[*]", "y[*]");
		add_alias("short[*]", "[*]");
		add_alias("exact[a]", "picked.exact");
		// Newer than "exact[a]" and so ahead of it in the list; the exact name must win by rule,
		// not by position.
		add_alias("exact[*]", "picked.any[*]");
		add_alias("k[*]", "second.k[*]");
		add_alias("k", "plain.k");
	}

	void TearDown() override
	{
		alias_list_free();
	}
};

TEST_F(Aliases, Resolution)
{
	const struct
	{
		const char *key;
		const char *expect;
	} cases[] = {
			{"a.b", "system.uptime"},
			{"a.b[x]", "a.b[x]"},
			{"my.fs[/,free]", "vfs.fs.size[/,free]"},
			{"my.fs[]", "vfs.fs.size[]"},
			{"my.fs[\"/a b\",[x,y]]", "vfs.fs.size[\"/a b\",[x,y]]"},
			{"my.fs", "my.fs"},
			{"my.fsx[1]", "my.fsx[1]"},
			{"fixed.fs[/home]", "vfs.fs.size[/,free]"},
			{"x[1,2]", "y[1,2]"},
			// a value of just "[*]" is too short to carry parameters
			{"short[1]", "[*]"},
			// an exact name beats a "[*]" form
			{"exact[a]", "picked.exact"},
			{"exact[b]", "picked.any[b]"},
			{"k", "plain.k"},
			{"k[z]", "second.k[z]"},
			// only a whole, well-formed key is resolved
			{"my.fs[\"/]", "my.fs[\"/]"},
			{"a.b ", "a.b "},
			{"a.b[x]y", "a.b[x]y"},
			{"", ""},
			{"unknown", "unknown"},
	};

	for (const auto &c : cases)
		EXPECT_STREQ(c.expect, tvk_alias_get(c.key)) << c.key;
}

TEST_F(Aliases, UnchangedKeysAreTheCallersText)
{
	const char *key = "not.an.alias[1]";

	// Compares pointers, not text: an unresolved key comes back as the same string, not a copy.
	EXPECT_EQ(key, tvk_alias_get(key));
}

TEST_F(Aliases, NewestFirst)
{
	ASSERT_NE(nullptr, aliasList);
	EXPECT_STREQ("k", aliasList->name);
	EXPECT_STREQ("plain.k", aliasList->value);
	ASSERT_NE(nullptr, aliasList->next);
	EXPECT_STREQ("k[*]", aliasList->next->name);
}

TEST(AliasDeathTest, DuplicateNameEndsStartUp)
{
	// The block runs in a child process, so its "dup" never enters this process's list and can be
	// added again below. Should the duplicate be accepted, exit(0) gives the wrong status and the
	// test fails.
	EXPECT_EXIT(
			{
				add_alias("dup", "agent.ping");
				add_alias("dup", "agent.version");
				exit(0);
			},
			::testing::ExitedWithCode(1), "failed to add Alias \"dup\": duplicate name");

	// names are compared exactly
	add_alias("dup", "agent.ping");
	add_alias("Dup", "agent.ping");
	add_alias("dup[*]", "agent.ping");
	alias_list_free();
	EXPECT_EQ(nullptr, aliasList);
}

TEST(AliasTest, PrintsEveryAliasNewestFirst)
{
	init_metrics();
	add_alias("alias.ping", "agent.ping");
	add_alias("alias.params[*]", "agent.ping[*]");
	add_alias("alias.bad", "no.such.key");

	::testing::internal::CaptureStdout();
	test_aliases();

	// A failing alias gets its own line and does not stop the listing. "alias.params[*]" resolves
	// to a known key, but one that refuses parameters, hence a different message from the unknown
	// key.
	EXPECT_EQ("alias.bad                                     [m|TVK_NOTSUPPORTED] [Unsupported item key.]\n"
			  "alias.params[*]                               [m|TVK_NOTSUPPORTED] "
			  "[Item does not allow parameters.]\n"
			  "alias.ping                                    [u|1]\n",
			::testing::internal::GetCapturedStdout());

	alias_list_free();
	free_metrics();
}

} // namespace
