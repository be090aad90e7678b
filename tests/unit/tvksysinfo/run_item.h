// The result of one key through the dispatcher as one text, for tables of
// item cases: "NOTSUPPORTED" on failure, then "u:", "d:" and "s:" with the
// values held, then a blank and the message; and a fixture tree with the
// item keys registered.
#ifndef TVK_TEST_RUN_ITEM_H
#define TVK_TEST_RUN_ITEM_H

#include "tvktest.h"
#include "sysinfo.h"

#include "root_tree.h"

#include <sstream>
#include <string>

inline std::string run_item(const std::string &key)
{
	AGENT_RESULT result;
	std::ostringstream out;

	init_result(&result);

	if (SUCCEED != process(key.c_str(), 0, &result))
		out << "NOTSUPPORTED";

	if (0 != (result.type & RESULT_TYPE_UINT64))
		out << "u:" << result.ui64;
	if (0 != (result.type & RESULT_TYPE_DOUBLE))
		out << "d:" << result.dbl;
	if (0 != (result.type & RESULT_TYPE_STRING))
		out << "s:" << result.str;
	if (0 != (result.type & RESULT_TYPE_MESSAGE))
		out << " " << result.msg;

	free_result(&result);

	return out.str();
}

class ItemTree : public RootTree
{
  protected:
	void SetUp() override
	{
		RootTree::SetUp();
		init_metrics();
	}

	void TearDown() override
	{
		free_metrics();
		RootTree::TearDown();
	}
};

#endif
