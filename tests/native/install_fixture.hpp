//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/native/install_fixture.hpp
//
// What the installation and clean-up tests share: a temporary directory per test, a
// database whose extension directory lies in it, a sink that keeps every record, directory
// listings, and a way to run code without root's right to ignore file permissions.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "logging/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/capability.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bk {
namespace testing {

//! One record as a sink received it
struct KeptRecord {
	log::LogLevel level;
	nlohmann::json json;

	std::string Message() const {
		return json.at("message").get<std::string>();
	}
	std::string Function() const {
		return json.at("loc.function").get<std::string>();
	}
	std::string FileName() const {
		return json.at("loc.filename").get<std::string>();
	}
};

//! A sink at INFO that keeps every record, registered while it lives
class KeepingSink : public log::LogSink {
public:
	KeepingSink() : log::LogSink(NextName(), log::LogLevel::INFO) {
	}

	void Write(log::LogLevel record_level, const std::string &record) override {
		std::lock_guard<std::mutex> guard(lock);
		texts.emplace_back(record_level, record);
	}
	void WriteRaw(log::LogLevel record_level, const std::string &text) override {
		std::lock_guard<std::mutex> guard(lock);
		raw_texts.push_back(text);
	}

	//! Every record so far, parsed; a record that is not JSON fails the test
	std::vector<KeptRecord> Records() const {
		std::lock_guard<std::mutex> guard(lock);
		std::vector<KeptRecord> result;
		for (auto &text : texts) {
			result.push_back(KeptRecord {text.first, nlohmann::json::parse(text.second)});
		}
		return result;
	}
	//! Texts handed over already formatted (the system sends none)
	std::vector<std::string> RawTexts() const {
		std::lock_guard<std::mutex> guard(lock);
		return raw_texts;
	}

private:
	static std::string NextName() {
		static std::atomic<int> counter {0};
		return "bk_install_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
	}

	mutable std::mutex lock;
	std::vector<std::pair<log::LogLevel, std::string>> texts;
	std::vector<std::string> raw_texts;
};

//! Registers a KeepingSink with the process-wide registry and removes it again
class ScopedKeepingSink {
public:
	ScopedKeepingSink() : sink(std::make_shared<KeepingSink>()) {
		log::AddSink(sink);
	}
	~ScopedKeepingSink() {
		log::RemoveSink(sink->name);
	}
	ScopedKeepingSink(const ScopedKeepingSink &) = delete;
	ScopedKeepingSink &operator=(const ScopedKeepingSink &) = delete;

	KeepingSink *operator->() const {
		return sink.get();
	}

private:
	std::shared_ptr<KeepingSink> sink;
};

//! A fresh directory, removed with everything in it (permissions put back first)
class TempDir {
public:
	TempDir() {
		std::string pattern = (std::filesystem::temp_directory_path() / "bk_install_XXXXXX").string();
		if (!::mkdtemp(&pattern[0])) {
			throw std::runtime_error("mkdtemp failed");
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

	std::string Sub(const std::string &name) const {
		return path + "/" + name;
	}

	std::string path;
};

//! A database whose extension directory root is `extension_root`
inline std::unique_ptr<duckdb::DuckDB> OpenDatabase(const std::string &extension_root) {
	duckdb::DBConfig config;
	config.options.allow_unsigned_extensions = true;
	config.options.extension_directory = extension_root;
	return std::make_unique<duckdb::DuckDB>(nullptr, &config);
}

//! Where DuckDB keeps extensions of this version and platform under `extension_root`
inline std::string ExpectedExtensionDirectory(const std::string &extension_root) {
	return extension_root + "/" + duckdb::ExtensionHelper::GetVersionDirectoryName() + "/" +
	       duckdb::DuckDB::Platform();
}

inline std::string ReadFile(const std::string &path) {
	std::ifstream input(path, std::ios::binary);
	if (!input) {
		throw std::runtime_error("cannot read " + path);
	}
	return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &content) {
	std::ofstream output(path, std::ios::binary | std::ios::trunc);
	output << content;
	if (!output.flush()) {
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

//! Every path below `root`, relative to it, sorted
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

//! Names in a directory in the order the operating system lists them
inline std::vector<std::string> ListingOrder(const std::string &directory) {
	std::vector<std::string> names;
	auto dir = ::opendir(directory.c_str());
	if (!dir) {
		return names;
	}
	while (auto entry = ::readdir(dir)) {
		std::string name = entry->d_name;
		if (name != "." && name != "..") {
			names.push_back(name);
		}
	}
	::closedir(dir);
	return names;
}

//! Runs `body` on a thread of its own that has given up the capabilities that let root ignore
//! file permissions (capabilities are per thread, so the rest of the process keeps them).
//! Returns false, without running `body`, when permissions would still be ignored there.
//! Exceptions of `body` reach the caller.
inline bool RunHeedingFilePermissions(const std::string &probe_directory, const std::function<void()> &body) {
	bool heeded = false;
	std::exception_ptr failure;
	auto probe = probe_directory + "/permission_probe";
	WriteFile(probe, "x");
	std::filesystem::permissions(probe, std::filesystem::perms::none);
	std::thread worker([&]() {
		if (::geteuid() == 0) {
			__user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
			__user_cap_data_struct data[2] {};
			if (::syscall(SYS_capget, &header, data) != 0) {
				return;
			}
			data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
			if (::syscall(SYS_capset, &header, data) != 0) {
				return;
			}
		}
		std::ifstream attempt(probe);
		if (attempt.is_open()) {
			return;
		}
		heeded = true;
		try {
			body();
		} catch (...) {
			failure = std::current_exception();
		}
	});
	worker.join();
	std::filesystem::remove(probe);
	if (failure) {
		std::rethrow_exception(failure);
	}
	return heeded;
}

} // namespace testing
} // namespace bk
