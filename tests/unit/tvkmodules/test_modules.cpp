// Module loader: every fixture module, its messages, keys, time-out,
// history callbacks and unloading.
#include "tvktest.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkmodules.h"

#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

// The build passes in the directory of the fixture libraries. The expected log texts below are put
// together from it, so they hold in whatever directory the tests are built.
const std::string moddir = TVK_TEST_MODULEDIR;

// The test's own handle of a fixture: it keeps the library mapped after the
// loader closed it, so the module's counters can still be read.
struct OwnHandle
{
	// Null when dlopen failed; the destructor then has nothing to close.
	void *lib;

	// Opening a library that is already mapped gives the same mapping with a higher reference
	// count. The counters reached through this handle are therefore the ones the loader's copy of
	// the module uses, whichever of the two opened it first.
	explicit OwnHandle(const std::string &name) : lib(dlopen((moddir + "/" + name).c_str(), RTLD_NOW))
	{
		EXPECT_NE(nullptr, lib) << dlerror();
	}

	~OwnHandle()
	{
		if (nullptr != lib)
			dlclose(lib);
	}

	// Gives a reference into the module's own data, so a test can reset a counter before load()
	// and read it afterwards. The symbol must be an exported int, since dlsym knows no types.
	int &var(const char *name)
	{
		void *p = dlsym(lib, name);

		if (nullptr == p)
			ADD_FAILURE() << "no " << name << " in the fixture";

		return *static_cast<int *>(p);
	}

	// Asks the module directly and so returns the table in the library's memory, to be held
	// against the rows the loader registered in commands.
	const TVK_METRIC *item_list()
	{
		auto func = reinterpret_cast<TVK_METRIC *(*)(void)>(dlsym(lib, "tvk_module_item_list"));

		return func();
	}
};

// Walks commands up to the row with a NULL key. The result points into that table and is not a
// copy, so it must not be kept across a change or release of the key list.
const TVK_METRIC *find_key(const char *key)
{
	for (const TVK_METRIC *m = commands; NULL != m->key; m++)
	{
		if (0 == strcmp(m->key, key))
			return m;
	}

	return NULL;
}

struct Answer
{
	int ret;
	std::string value; // string or unsigned value, or the message
};

// Evaluates one key as the agent would and flattens the result to text. A result with neither
// message, string nor unsigned value leaves the text empty.
Answer ask(const char *key, unsigned flags)
{
	AGENT_RESULT result;
	Answer answer;

	init_result(&result);
	answer.ret = process(key, flags, &result);

	// The type is a set of bits, so more than one may be present. The message is looked at first,
	// so that a failed item answers with its error text.
	if (0 != (result.type & RESULT_TYPE_MESSAGE))
		answer.value = result.msg;
	else if (0 != (result.type & RESULT_TYPE_STRING))
		answer.value = result.str;
	else if (0 != (result.type & RESULT_TYPE_UINT64))
		answer.value = std::to_string(result.ui64);

	// The text was copied into the answer above, so the result's own memory can go.
	free_result(&result);

	return answer;
}

// whether the page holding p is mapped without write permission
bool read_only(const void *p)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	uintptr_t addr = reinterpret_cast<uintptr_t>(p);

	// A line starts like "7f10-7f20 r--p", where the end address is exclusive and the second
	// permission letter is 'w' or '-'. An address found in no line gives false, so a test that
	// requires a read-only table fails instead of passing by accident.
	while (std::getline(maps, line))
	{
		unsigned long lo, hi;
		// Four permission letters and the terminating zero, matching the %4s below.
		char perms[5];

		if (3 == sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) && lo <= addr && addr < hi)
			return 'w' != perms[1];
	}

	return false;
}

class ModulesTest : public ::testing::Test
{
  protected:
	// Output of the latest load() or unload() only; each call replaces what was there.
	std::string log;

	void SetUp() override
	{
		// Many tests look for debug lines of the loader, which a lower level would suppress.
		tvk_log_level = LOGLEVEL_DEBUG;
		init_metrics();
	}

	void TearDown() override
	{
		// Some tests have unloaded already, so this also runs with an empty module list. It
		// overwrites log as well.
		unload();
		free_metrics();
		tvk_log_level = LOGLEVEL_WARNING;
	}

	// log lines go to standard error while no log is open
	int load(const std::vector<std::string> &names, int timeout = 3, int verbose = 1)
	{
		// The loader takes an array of plain char pointers. They point into names, which outlives
		// the call, so nothing is copied or freed here.
		std::vector<char *> file_names;
		int ret;

		for (const std::string &name : names)
			file_names.push_back(const_cast<char *>(name.c_str()));

		// The array ends with NULL; for an empty list this is its only element.
		file_names.push_back(NULL);

		testing::internal::CaptureStderr();
		ret = tvk_load_modules(moddir.c_str(), file_names.data(), timeout, verbose);
		log = testing::internal::GetCapturedStderr();

		return ret;
	}

	void unload()
	{
		testing::internal::CaptureStderr();
		tvk_unload_modules();
		log = testing::internal::GetCapturedStderr();
	}

	// level is the prefix the log gives a line written to standard error
	bool logged(const std::string &level, const std::string &message) const
	{
		// The text is matched from the level up to the line end, so a message with anything after
		// it does not count. The program name and pid in front are left out of the comparison.
		return std::string::npos != log.find(": " + level + ": " + message + "\n");
	}

	// Names come in load order and as they were given, so a module loaded by absolute path appears
	// with its whole path.
	std::vector<std::string> loaded_names() const
	{
		std::vector<std::string> names;

		for (int i = 0; i < modules.values_num; i++)
			names.push_back(static_cast<tvk_module_t *>(modules.values[i])->name);

		return names;
	}
};

// Covers both forms of "no modules": an array holding only the terminator, and no array at all.
// The second needs its own call because load() always passes an array.
TEST_F(ModulesTest, EmptyListLoadsNothingAndIsNotReported)
{
	ASSERT_EQ(SUCCEED, load({}));
	EXPECT_EQ(0, modules.values_num);
	EXPECT_EQ(std::string::npos, log.find("loaded modules")) << log;
	EXPECT_TRUE(logged("DEBUG", "End of tvk_load_modules():SUCCEED")) << log;

	testing::internal::CaptureStderr();
	int ret = tvk_load_modules(moddir.c_str(), NULL, 3, 1);
	log = testing::internal::GetCapturedStderr();

	ASSERT_EQ(SUCCEED, ret);
	EXPECT_EQ(0, modules.values_num);
	EXPECT_EQ(std::string::npos, log.find("loaded modules")) << log;
}

TEST_F(ModulesTest, GoodModuleIsInitialisedAndGetsTheTimeout)
{
	// Opened before load(), so that the counters can be zeroed first; an earlier test in the same
	// process may have left them raised.
	OwnHandle own("good.so");
	own.var("fixture_init_calls") = 0;
	own.var("fixture_timeout_calls") = 0;

	// A time-out other than the default 3 of load() shows that the argument itself reaches the
	// module.
	ASSERT_EQ(SUCCEED, load({"good.so"}, 7)) << log;

	EXPECT_TRUE(logged("DEBUG", "loading module \"" + moddir + "/good.so\"")) << log;
	EXPECT_TRUE(logged("Warning", "loaded modules: good.so")) << log;
	EXPECT_TRUE(logged("DEBUG", "End of tvk_load_modules():SUCCEED")) << log;
	EXPECT_EQ(std::vector<std::string>{"good.so"}, loaded_names());
	EXPECT_EQ(1, own.var("fixture_init_calls"));
	EXPECT_EQ(1, own.var("fixture_timeout_calls"));
	EXPECT_EQ(7, own.var("fixture_timeout"));
}

TEST_F(ModulesTest, ModuleKeysAnswerThroughTheDispatcher)
{
	ASSERT_EQ(SUCCEED, load({"good.so"}, 9)) << log;

	// The echo key answers with the number of parameters and then each one, so [x,y] gives "2|x|y"
	// and no brackets give "0". The agent.ping pair shows the flag at work: with it only module
	// keys are found, without it the built-in key answers 1.
	struct
	{
		const char *key;
		unsigned flags;
		int ret;
		const char *value;
	} cases[] = {
			{"fixture.echo[x,y]", PROCESS_FLAG_MODULE_ONLY, SUCCEED, "2|x|y"},
			{"fixture.echo", 0, SUCCEED, "0"},
			{"fixture.timeout", PROCESS_FLAG_MODULE_ONLY, SUCCEED, "9"},
			{"fixture.timeout[x]", 0, NOTSUPPORTED, "Item does not allow parameters."},
			{"fixture.fail", PROCESS_FLAG_MODULE_ONLY, NOTSUPPORTED, "Unknown error."},
			{"fixture.message", 0, NOTSUPPORTED, "fixture failure"},
			// declared as a user parameter, but evaluated by the module's handler
			{"fixture.userparam[a]", PROCESS_FLAG_MODULE_ONLY, SUCCEED, "1|a"},
			{"agent.ping", PROCESS_FLAG_MODULE_ONLY, NOTSUPPORTED, "Unsupported item key."},
			{"agent.ping", 0, SUCCEED, "1"},
	};

	for (const auto &c : cases)
	{
		Answer answer = ask(c.key, c.flags);

		EXPECT_EQ(c.ret, answer.ret) << c.key;
		EXPECT_EQ(c.value, answer.value) << c.key;
	}
}

TEST_F(ModulesTest, RowFlagsAreMaskedOnACopy)
{
	OwnHandle own("good.so");

	ASSERT_EQ(SUCCEED, load({"good.so"})) << log;

	// The expected flags keep METRIC_FLAG_PARAMS where the module set it, lose
	// METRIC_FLAG_USERPARAM and gain METRIC_FLAG_MODULE.
	struct
	{
		const char *key;
		unsigned flags;
	} cases[] = {
			{"fixture.echo", METRIC_FLAG_PARAMS | METRIC_FLAG_MODULE},
			{"fixture.timeout", METRIC_FLAG_MODULE},
			{"fixture.userparam", METRIC_FLAG_PARAMS | METRIC_FLAG_MODULE},
	};

	for (const auto &c : cases)
	{
		const TVK_METRIC *row = find_key(c.key);

		ASSERT_NE(nullptr, row) << c.key;
		EXPECT_EQ(c.flags, row->flags) << c.key;
	}

	// the module's own table is left as the module wrote it
	const TVK_METRIC *table = own.item_list();

	// The row is picked by position, so its key is checked before its flags are. Moving rows in
	// the fixture's table breaks this line first.
	ASSERT_STREQ("fixture.userparam", table[4].key);
	EXPECT_EQ(unsigned(METRIC_FLAG_PARAMS | METRIC_FLAG_USERPARAM), table[4].flags);
	// Compares addresses, not text: the registered key must be a string of its own and not the one
	// inside the library.
	EXPECT_NE(table[4].key, find_key("fixture.userparam")->key);
}

TEST_F(ModulesTest, ReadOnlyKeyTableIsRegistered)
{
	// The table lies in a page without write permission, so a loader that changed flags in place
	// would be killed by a signal here.
	OwnHandle own("readonly.so");

	// otherwise the test would not show anything
	ASSERT_TRUE(read_only(own.item_list()));

	ASSERT_EQ(SUCCEED, load({"readonly.so"})) << log;

	const TVK_METRIC *row = find_key("fixture.readonly");

	ASSERT_NE(nullptr, row);
	EXPECT_EQ(unsigned(METRIC_FLAG_PARAMS | METRIC_FLAG_MODULE), row->flags);
	ASSERT_NE(nullptr, find_key("fixture.readonly.plain"));
	EXPECT_EQ(unsigned(METRIC_FLAG_MODULE), find_key("fixture.readonly.plain")->flags);

	Answer answer = ask("fixture.readonly[p]", PROCESS_FLAG_MODULE_ONLY);

	EXPECT_EQ(SUCCEED, answer.ret);
	EXPECT_EQ("read-only", answer.value);
}

// Each row loads one bad module from a clean state and expects the critical line, the FAIL trace
// and an empty module list.
TEST_F(ModulesTest, LoadFailuresAreReportedAndFatal)
{
	struct
	{
		// The last row uses a name of MAX_STRING_LEN characters, which cannot fit with the
		// directory into a path buffer of that size.
		std::string name;
		std::string message; // the critical line
		// Keys are registered one by one: dupkey.so gets its first key in, stops at the clash with
		// agent.ping and never reaches its last, and the first is not taken back.
		const char *kept_key; // registered before the failure, or null
		const char *absent_key; // never registered, or null
	} cases[] = {
			{"absent.so",
					"cannot load module \"absent.so\": " + moddir +
							"/absent.so: cannot open shared object file: No such file or directory",
					NULL, NULL},
			{"noversion.so",
					"cannot find \"tvk_module_api_version()\" function in module \"noversion.so\": " + moddir +
							"/noversion.so: undefined symbol: tvk_module_api_version",
					NULL, NULL},
			{"badversion.so", "unsupported module \"badversion.so\" version: 1", NULL, NULL},
			{"initfail.so", "cannot initialize module \"initfail.so\"", NULL, "fixture.initfail"},
			{"dupkey.so", "cannot load module \"dupkey.so\": key \"agent.ping\" already exists",
					"fixture.dup.first", "fixture.dup.last"},
			{std::string(MAX_STRING_LEN, 'n'),
					"cannot load module \"" + std::string(MAX_STRING_LEN, 'n') + "\": File name too long", NULL,
					NULL},
	};

	for (const auto &c : cases)
	{
		// Cut short because one of the names is MAX_STRING_LEN characters long.
		SCOPED_TRACE(c.name.substr(0, 20));
		// All rows run inside a single test, so the key list is rebuilt by hand. Otherwise a key
		// kept by one row could still be found in the next.
		TearDown();
		SetUp();

		ASSERT_EQ(FAIL, load({c.name}));
		EXPECT_TRUE(logged("ERROR", c.message)) << log;
		EXPECT_TRUE(logged("DEBUG", "End of tvk_load_modules():FAIL")) << log;
		EXPECT_EQ(std::string::npos, log.find("loaded modules")) << log;
		EXPECT_EQ(0, modules.values_num);

		if (NULL != c.kept_key)
		{
			EXPECT_NE(nullptr, find_key(c.kept_key));
		}

		if (NULL != c.absent_key)
		{
			EXPECT_EQ(nullptr, find_key(c.absent_key));
		}
	}
}

// The version is checked before anything of the module runs, so init must not be called when it is
// wrong or absent. A module whose init failed must not get uninit either.
TEST_F(ModulesTest, WrongModuleIsNotInitialised)
{
	OwnHandle badversion("badversion.so"), noversion("noversion.so"), initfail("initfail.so");
	badversion.var("fixture_init_calls") = 0;
	noversion.var("fixture_init_calls") = 0;
	initfail.var("fixture_uninit_calls") = 0;

	EXPECT_EQ(FAIL, load({"badversion.so"}));
	EXPECT_EQ(FAIL, load({"noversion.so"}));
	EXPECT_EQ(FAIL, load({"initfail.so"}));
	// Done before the counters are read, so that a module wrongly kept in the list would have its
	// uninit counted.
	unload();

	EXPECT_EQ(0, badversion.var("fixture_init_calls"));
	EXPECT_EQ(0, noversion.var("fixture_init_calls"));
	EXPECT_EQ(0, initfail.var("fixture_uninit_calls"));
}

TEST_F(ModulesTest, FirstFailureStopsTheListAndKeepsEarlierModules)
{
	// The order matters: one module before the failure, which must stay loaded with its keys, and
	// one after it, which must not even be named in the log.
	ASSERT_EQ(FAIL, load({"good.so", "absent.so", "minimal.so"}));

	EXPECT_EQ(std::vector<std::string>{"good.so"}, loaded_names());
	EXPECT_EQ(std::string::npos, log.find("minimal.so")) << log;
	EXPECT_NE(nullptr, find_key("fixture.echo"));
}

// The two names differ but lead to the same file, for which dlopen returns the same handle, so
// comparing names would miss the duplicate. The name given first is the one kept.
TEST_F(ModulesTest, SameModuleTwiceIsLoadedOnce)
{
	OwnHandle own("good.so");
	const std::string absolute = moddir + "/good.so";

	own.var("fixture_init_calls") = 0;

	ASSERT_EQ(SUCCEED, load({"good.so", absolute})) << log;

	EXPECT_TRUE(logged("DEBUG", "loading module \"" + absolute + "\"")) << log;
	EXPECT_TRUE(logged("DEBUG", "module \"" + absolute + "\" has already beed loaded")) << log;
	EXPECT_TRUE(logged("Warning", "loaded modules: good.so")) << log;
	EXPECT_EQ(std::vector<std::string>{"good.so"}, loaded_names());
	EXPECT_EQ(1, own.var("fixture_init_calls"));
}

TEST_F(ModulesTest, AbsoluteNameIgnoresTheModulePath)
{
	const std::string absolute = moddir + "/minimal.so";
	std::vector<char *> file_names = {const_cast<char *>(absolute.c_str()), NULL};

	// load() always passes moddir, so the call is made by hand with a directory that could not
	// supply the module.
	testing::internal::CaptureStderr();
	int ret = tvk_load_modules("/nonexistent", file_names.data(), 3, 0);
	log = testing::internal::GetCapturedStderr();

	ASSERT_EQ(SUCCEED, ret) << log;
	EXPECT_TRUE(logged("DEBUG", "loading module \"" + absolute + "\"")) << log;
	EXPECT_EQ(std::vector<std::string>{absolute}, loaded_names());
	// verbose 0
	EXPECT_EQ(std::string::npos, log.find("loaded modules")) << log;
}

TEST_F(ModulesTest, OptionalSymbolsMayBeMissing)
{
	OwnHandle own("minimal.so");
	own.var("fixture_timeout_calls") = 0;

	ASSERT_EQ(SUCCEED, load({"minimal.so"})) << log;

	// Each missing symbol costs one debug line, ending in the text of dlerror, and the load still
	// succeeds.
	for (const char *symbol : {"tvk_module_init", "tvk_module_item_list", "tvk_module_history_write_cbs"})
	{
		EXPECT_TRUE(logged("DEBUG",
				std::string("cannot find \"") + symbol + "()\" function in module \"minimal.so\": " + moddir +
						"/minimal.so: undefined symbol: " + symbol))
				<< log;
	}

	// without an item list the time-out is neither looked up nor given
	EXPECT_EQ(std::string::npos, log.find("tvk_module_item_timeout")) << log;
	EXPECT_EQ(0, own.var("fixture_timeout_calls"));
	// With no callbacks to hold, the array is not allocated at all, not even as an empty one.
	EXPECT_EQ(nullptr, history_float_cbs);

	// The uninit function is looked up only now, so its message is in the log of the unload and
	// not in that of the load.
	unload();
	EXPECT_TRUE(logged("DEBUG",
			"cannot find \"tvk_module_uninit()\" function in module \"minimal.so\": " + moddir +
					"/minimal.so: undefined symbol: tvk_module_uninit"))
			<< log;
}

TEST_F(ModulesTest, HistoryCallbacksAreCollectedPerKind)
{
	ASSERT_EQ(SUCCEED, load({"good.so", "readonly.so"})) << log;
	ASSERT_EQ(2, modules.values_num);

	tvk_module_t *good = static_cast<tvk_module_t *>(modules.values[0]);
	tvk_module_t *readonly = static_cast<tvk_module_t *>(modules.values[1]);

	ASSERT_NE(nullptr, history_float_cbs);
	EXPECT_EQ(good, history_float_cbs[0].module);
	EXPECT_NE(nullptr, history_float_cbs[0].history_float_cb);
	EXPECT_EQ(readonly, history_float_cbs[1].module);
	EXPECT_NE(nullptr, history_float_cbs[1].history_float_cb);
	EXPECT_EQ(nullptr, history_float_cbs[2].module);

	ASSERT_NE(nullptr, history_integer_cbs);
	EXPECT_EQ(readonly, history_integer_cbs[0].module);
	EXPECT_EQ(nullptr, history_integer_cbs[1].module);

	ASSERT_NE(nullptr, history_log_cbs);
	EXPECT_EQ(good, history_log_cbs[0].module);
	EXPECT_EQ(nullptr, history_log_cbs[1].module);

	EXPECT_EQ(nullptr, history_string_cbs);
	EXPECT_EQ(nullptr, history_text_cbs);

	// Unloading must also reset the pointers, since the callbacks lead into libraries that are
	// being closed.
	unload();
	EXPECT_EQ(nullptr, history_float_cbs);
	EXPECT_EQ(nullptr, history_integer_cbs);
	EXPECT_EQ(nullptr, history_log_cbs);
}

TEST_F(ModulesTest, UnloadCallsUninitOfEveryModule)
{
	OwnHandle own("good.so");
	own.var("fixture_uninit_calls") = 0;
	// The fixture's uninit returns this value, so 0 makes it succeed.
	own.var("fixture_uninit_result") = 0;

	ASSERT_EQ(SUCCEED, load({"good.so", "readonly.so"})) << log;
	EXPECT_EQ(0, own.var("fixture_uninit_calls"));

	unload();

	EXPECT_EQ(1, own.var("fixture_uninit_calls"));
	EXPECT_EQ(std::string::npos, log.find("module \"good.so\" failed")) << log;
	// readonly.so's uninit fails: only a warning
	EXPECT_TRUE(logged("Warning", "uninitialization of module \"readonly.so\" failed")) << log;
	EXPECT_EQ(0, modules.values_num);
	// the keys stay until the key list itself is freed
	EXPECT_NE(nullptr, find_key("fixture.echo"));
}

TEST_F(ModulesTest, FailingUninitIsOnlyLogged)
{
	OwnHandle own("good.so");
	// Takes effect because the loader will share this mapping; the value 1 makes uninit report
	// failure.
	own.var("fixture_uninit_result") = 1;

	ASSERT_EQ(SUCCEED, load({"good.so"})) << log;
	unload();
	// Put back so that a later test in this process does not meet a failing uninit.
	own.var("fixture_uninit_result") = 0;

	EXPECT_TRUE(logged("Warning", "uninitialization of module \"good.so\" failed")) << log;
	EXPECT_EQ(0, modules.values_num);
}

TEST(ModuleCompare, OrdersByLibraryHandle)
{
	// Made-up handles that are compared and never followed.
	tvk_module_t a = {reinterpret_cast<void *>(0x1000), NULL}, b = {reinterpret_cast<void *>(0x2000), NULL};
	// The function receives pointers to list elements, which are themselves pointers. pa2 is a
	// second element for the same module, so equality cannot come from the element's address.
	tvk_module_t *pa = &a, *pb = &b, *pa2 = &a;

	EXPECT_EQ(-1, tvk_module_compare_func(&pa, &pb));
	EXPECT_EQ(1, tvk_module_compare_func(&pb, &pa));
	EXPECT_EQ(0, tvk_module_compare_func(&pa, &pa2));
}

} // namespace
