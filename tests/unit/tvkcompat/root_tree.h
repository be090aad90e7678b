// A fixture tree for the compatibility layer: a temporary directory with a
// proc/ folder, set as the layer's root prefix for the length of a test.
#ifndef TARVIK_TESTS_ROOT_TREE_H
#define TARVIK_TESTS_ROOT_TREE_H

#include "tvkcompat.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class RootTree : public ::testing::Test
{
  protected:
	std::string root;

	void SetUp() override
	{
		char tmpl[] = "/tmp/tvkcompat.XXXXXX";

		ASSERT_NE(nullptr, mkdtemp(tmpl));
		root = tmpl;
		std::filesystem::create_directories(root + "/proc/sys/kernel");
		lx_compat_set_root(root.c_str());
	}

	void TearDown() override
	{
		lx_compat_set_root(NULL);
		std::filesystem::remove_all(root);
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
