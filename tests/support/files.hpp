//===----------------------------------------------------------------------===//
// Test support: whole files read and written, directories listed.
//===----------------------------------------------------------------------===//

#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bk {
namespace test {

//! The whole content of a file; throws std::runtime_error when it cannot be opened
inline std::string ReadFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		throw std::runtime_error("cannot read " + path);
	}
	std::ostringstream content;
	content << in.rdbuf();
	return content.str();
}

//! Creates or truncates `path` and writes `content`; throws std::runtime_error when it cannot be written
inline void WriteFile(const std::string &path, const std::string &content) {
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(content.data(), static_cast<std::streamsize>(content.size()));
	if (!out.flush()) {
		throw std::runtime_error("cannot write " + path);
	}
}

//! Names in a directory, sorted; empty when it does not exist
inline std::vector<std::string> Entries(const std::string &directory) {
	std::vector<std::string> names;
	std::error_code ignored;
	for (auto it = std::filesystem::directory_iterator(directory, ignored); it != std::filesystem::directory_iterator();
	     it.increment(ignored)) {
		names.push_back(it->path().filename().string());
	}
	std::sort(names.begin(), names.end());
	return names;
}

//! Every path below `root`, relative to it, sorted; empty when it does not exist
inline std::vector<std::string> Tree(const std::string &root) {
	std::vector<std::string> paths;
	std::error_code ignored;
	for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
	     it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
		paths.push_back(std::filesystem::relative(it->path(), root).string());
	}
	std::sort(paths.begin(), paths.end());
	return paths;
}

} // namespace test
} // namespace bk
