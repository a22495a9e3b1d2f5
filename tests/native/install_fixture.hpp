//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/native/install_fixture.hpp
//
// What the installation and clean-up tests share beyond tests/support: where DuckDB keeps
// extensions, directory listings in the system's order, and a way to run code without root's
// right to ignore file permissions.
//===----------------------------------------------------------------------===//

#pragma once

#include "support/database.hpp"
#include "support/files.hpp"
#include "support/records.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_directory.hpp"
#include "duckdb.hpp"
#include "duckdb/main/extension_helper.hpp"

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
namespace test {

//! Where DuckDB keeps extensions of this version and platform under `extension_root`
inline std::string ExpectedExtensionDirectory(const std::string &extension_root) {
	return extension_root + "/" + duckdb::ExtensionHelper::GetVersionDirectoryName() + "/" +
	       duckdb::DuckDB::Platform();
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
	test::WriteFile(probe, "x");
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

} // namespace test
} // namespace bk
