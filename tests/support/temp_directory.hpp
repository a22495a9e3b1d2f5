//===----------------------------------------------------------------------===//
// Test support: a fresh directory for one test, removed with everything in it.
//===----------------------------------------------------------------------===//

#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bk {
namespace test {

//! A new directory <parent>/<prefix>XXXXXX of its own; removed with everything in it when destroyed
//! (permissions a test took away are put back first, so that nothing stays behind)
class TempDir {
public:
	explicit TempDir(const std::string &prefix,
	                 const std::filesystem::path &parent = std::filesystem::temp_directory_path()) {
		std::filesystem::create_directories(parent);
		std::string pattern = (parent / (prefix + "XXXXXX")).string();
		if (!::mkdtemp(&pattern[0])) {
			throw std::runtime_error("mkdtemp failed under " + parent.string() + ": " + std::strerror(errno));
		}
		path = pattern;
	}
	~TempDir() {
		std::error_code ignored;
		std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
		                             ignored);
		for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
		     it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
			if (!it->is_symlink(ignored)) {
				std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
				                             std::filesystem::perm_options::add, ignored);
			}
		}
		std::filesystem::remove_all(path, ignored);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	//! `name` inside the directory (not created)
	std::string Sub(const std::string &name) const {
		return path + "/" + name;
	}

	std::string path;
};

} // namespace test
} // namespace bk
