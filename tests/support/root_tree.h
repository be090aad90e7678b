// A fixture tree for the compatibility layer: a fresh directory with a proc/
// folder, set as the layer's root prefix for the length of a test.
#ifndef TVK_TEST_ROOT_TREE_H
#define TVK_TEST_ROOT_TREE_H

#include "tvktest.h"
#include "tvkcompat.h"

#include <filesystem>
#include <fstream>
#include <string>

class RootTree : public TempDirTest
{
  protected:
	const std::string &root = dir;

	void SetUp() override
	{
		std::filesystem::create_directories(root + "/proc/sys/kernel");
		lx_compat_set_root(root.c_str());
	}

	void TearDown() override
	{
		lx_compat_set_root(NULL);
	}

	// name is below proc/
	void write(const std::string &name, const std::string &content)
	{
		std::ofstream(root + "/proc/" + name, std::ios::trunc) << content;
	}

	void remove(const std::string &name)
	{
		std::filesystem::remove(root + "/proc/" + name);
	}
};

#endif
