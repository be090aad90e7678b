// The item list of the active checks applied twice: items keep their state
// when the second list names them in another order, leaves some out or names
// some twice, and only the ones left out are removed.

#include "tvktest.h"

#include "active_buffer.h"
#include "active_checks.h"
#include "tvkregexp.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace
{

std::string reply(const std::vector<std::string> &keys)
{
	std::string s = "{\"response\":\"success\",\"data\":[";

	for (size_t i = 0; i < keys.size(); i++)
	{
		s += (0 == i ? "" : ",");
		s += "{\"key\":\"" + keys[i] + "\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0}";
	}

	return s + "]}";
}

class ActiveList : public ::testing::Test
{
  protected:
	static void start()
	{
		tvk_vector_ptr_create(&active_metrics);
		tvk_vector_ptr_create(&regexps);
		tvk_vector_pre_persistent_create(&pre_persistent_vec);
		tvk_vector_persistent_inactive_create(&persistent_inactive_vec);
	}

	static void stop()
	{
		for (int i = 0; i < active_metrics.values_num; i++)
			free_active_metric((TVK_ACTIVE_METRIC *)active_metrics.values[i]);

		tvk_vector_ptr_destroy(&active_metrics);
		tvk_regexp_clean_expressions(&regexps);
		tvk_vector_ptr_destroy(&regexps);
		tvk_vector_pre_persistent_destroy(&pre_persistent_vec);
		tvk_vector_persistent_inactive_destroy(&persistent_inactive_vec);
	}

	// key_orig: nextcheck of every item
	static std::map<std::string, int> items()
	{
		std::map<std::string, int> found;

		for (int i = 0; i < active_metrics.values_num; i++)
		{
			const TVK_ACTIVE_METRIC *m = (const TVK_ACTIVE_METRIC *)active_metrics.values[i];

			EXPECT_TRUE(found.emplace(m->key_orig, m->nextcheck).second) << m->key_orig << " twice";
		}

		return found;
	}
};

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

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.name);
		start();
		parse_list_of_checks(reply(first).c_str(), "127.0.0.1", 10051);

		// a state a refresh must keep for items it names again
		for (int i = 0; i < active_metrics.values_num; i++)
			((TVK_ACTIVE_METRIC *)active_metrics.values[i])->nextcheck = 1000 + i;

		parse_list_of_checks(reply(c.second).c_str(), "127.0.0.1", 10051);

		std::map<std::string, int> want;

		for (const auto &k : c.second)
		{
			auto at = std::find(first.begin(), first.end(), k);

			want[k] = first.end() == at ? 0 : 1000 + (int)(at - first.begin());
		}

		EXPECT_EQ(want, items());
		stop();
	}
}

} // namespace
