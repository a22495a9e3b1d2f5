//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/reliability/reliability_fixture.hpp
//
// What the reliability cases share: the end-to-end set-up (built bootstrap, official
// engine, stand-in service API and download host, fresh extension directory, clean
// environment), child processes that load brimbleton on their own
// (brimbleton_reliability_loader), and the checks every case ends with: the
// implementation file is absent or complete, and a later load works.
//===----------------------------------------------------------------------===//

#pragma once

#include "../end_to_end/end_to_end_fixture.hpp"
#include "support/child_process.hpp"

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#ifndef BK_RELIABILITY_LOADER
#error "BK_RELIABILITY_LOADER must name the built brimbleton_reliability_loader"
#endif
#ifndef BK_RENAME_HOLD_SHIM
#error "BK_RENAME_HOLD_SHIM must name the built bk_rename_hold shim"
#endif

namespace bk {
namespace test {

//! What a brimbleton_reliability_loader child reported, and how it ended
struct ChildResult : ProcessResult {
	ChildResult() = default;
	explicit ChildResult(ProcessResult result) : ProcessResult(std::move(result)) {
	}

	//! The version the child loaded; empty when it loaded none
	std::string LoadedVersion() const {
		auto lines = Lines("LOADED ");
		return lines.empty() ? std::string() : lines[0];
	}
	//! The DuckDB error of a failed load; empty when there was none
	std::string LoadError() const {
		auto lines = Lines("LOAD-ERROR ");
		return lines.empty() ? std::string() : lines[0];
	}
	//! The messages of the start-up records the implementation read
	std::vector<std::string> RecordMessages() const {
		std::vector<std::string> messages;
		for (auto &text : Lines("RECORD ")) {
			auto json = nlohmann::json::parse(text, nullptr, false);
			messages.push_back(json.is_object() && json.contains("message") && json["message"].is_string()
			                       ? json["message"].get<std::string>()
			                       : text);
		}
		return messages;
	}
	bool Loaded() const {
		return exited && exit_code == 0;
	}
	bool FailedWithDuckDBError() const {
		return exited && exit_code == 3;
	}
};

//! A brimbleton_reliability_loader child (see SpawnedProcess)
class ChildProcess : public SpawnedProcess {
public:
	using SpawnedProcess::SpawnedProcess;

	//! Waits until the child ends; kills it when `timeout` passes first
	ChildResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
		return ChildResult(SpawnedProcess::Wait(timeout));
	}
};

//! Waits until `path` exists; false when `child` ended or `timeout` passed first
inline bool WaitForFile(const std::string &path, ChildProcess &child, std::chrono::milliseconds timeout) {
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!std::filesystem::exists(path)) {
		if (child.HasEnded() || std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

//! Messages, one a line, for failure output
inline std::string Lines(const std::vector<std::string> &messages) {
	std::string text;
	for (auto &message : messages) {
		text += "  " + message + "\n";
	}
	return text;
}

class ReliabilityTest : public BootstrapEndToEndTest {
public:
	//! The uncompressed implementation file of `version`: what a complete target holds
	static const std::string &Served(const std::string &version) {
		static std::map<std::string, std::string> files;
		auto found = files.find(version);
		if (found == files.end()) {
			found = files.emplace(version, ReadFile(ImplStandinFile(version))).first;
		}
		return found->second;
	}

	//! The gzip stream the download host serves for `version`, read once per process
	static const std::string &GzippedImplStandin(const std::string &version) {
		static std::map<std::string, std::string> streams;
		auto found = streams.find(version);
		if (found == streams.end()) {
			ImplStandinFile(version); // refuses an unknown version
			auto path = std::string(BK_IMPL_STANDIN_DOWNLOAD_DIRECTORY) + "/" + ImplFileName(version) + ".gz";
			found = streams.emplace(version, ReadFile(path)).first;
		}
		return found->second;
	}

	//! The environment of a child held at its install move, "before" or "after" it is made: the
	//! bk_rename_hold shim is preloaded (DuckDB's MoveFile calls rename(2)), announces the hold in
	//! AnnounceFile(child) and holds the call until ReleaseFile() exists (or the child is killed).
	EnvChanges HeldAtMove(const std::string &when) const {
		EnvChanges changes = {{"LD_PRELOAD", std::string(BK_RENAME_HOLD_SHIM)},
		                      {"BK_RENAME_HOLD", when},
		                      {"BK_RENAME_HOLD_ANNOUNCE", AnnouncePrefix()},
		                      {"BK_RENAME_HOLD_RELEASE", ReleaseFile()}};
#if defined(__SANITIZE_ADDRESS__)
		// In a sanitizer build the preloaded shim comes before AddressSanitizer's runtime.
		auto options = std::getenv("ASAN_OPTIONS");
		changes["ASAN_OPTIONS"] = std::string(options ? options : "") + ":verify_asan_link_order=0";
#endif
		return changes;
	}
	std::string AnnouncePrefix() const {
		return (std::filesystem::path(temp.path) / "held-at-move").string();
	}
	//! The file that announces that this child is held
	std::string AnnounceFile(const ChildProcess &child) const {
		return AnnouncePrefix() + "." + std::to_string(child.Pid());
	}
	std::string ReleaseFile() const {
		return (std::filesystem::path(temp.path) / "release-move").string();
	}

	//! A child that loads brimbleton into a database of its own with the shared extension directory
	std::unique_ptr<ChildProcess> StartLoader(const EnvChanges &changes,
	                                          const std::string &database_path = std::string(),
	                                          const std::string &working_directory = std::string()) {
		std::vector<std::string> arguments = {BK_RELIABILITY_LOADER, extension_directory};
		if (!database_path.empty()) {
			arguments.push_back(database_path);
		}
		auto output = (std::filesystem::path(temp.path) / ("child-" + std::to_string(children++) + ".out")).string();
		return std::make_unique<ChildProcess>(arguments, changes, output, working_directory);
	}
	//! A child that loads `version` (pinned in its environment) and is held at its install move, "before" or
	//! "after" it is made (see HeldAtMove)
	std::unique_ptr<ChildProcess> StartLoaderHeldAtMove(const std::string &when, const std::string &version) {
		auto changes = HeldAtMove(when);
		changes["brimbleton_ext_version"] = version;
		return StartLoader(changes);
	}
	ChildResult RunLoader(const EnvChanges &changes, const std::string &database_path = std::string(),
	                      const std::string &working_directory = std::string()) {
		return StartLoader(changes, database_path, working_directory)->Wait();
	}

	//! The implementation file of `version` is absent, or a regular file byte-identical to the served one.
	//! A directory at the target path can only be one that a test put there, and is no file.
	void ExpectTargetAbsentOrComplete(const std::string &version) const {
		auto path = InstalledFile(version);
		std::error_code ignored;
		if (!std::filesystem::exists(path, ignored) || std::filesystem::is_directory(path, ignored)) {
			return;
		}
		ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
		ExpectComplete(path, version);
	}
	void ExpectTargetComplete(const std::string &version) const {
		auto path = InstalledFile(version);
		ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " is missing";
		ExpectComplete(path, version);
	}
	static void ExpectComplete(const std::string &path, const std::string &version) {
		auto content = ReadFile(path);
		auto &served = Served(version);
		EXPECT_TRUE(content == served) << path << " holds " << content.size() << " bytes that are not the "
		                               << served.size() << " bytes served";
	}

	//! Names in the platform directory that are temporary files of an install of `version`
	std::vector<std::string> TemporaryFiles(const std::string &version) const {
		std::vector<std::string> names;
		for (auto &name : Entries(platform_directory)) {
			if (name.rfind(ImplFileName(version) + ".tmp-", 0) == 0) {
				names.push_back(name);
			}
		}
		return names;
	}

	//! A later start-up in this process, into a new database, loads `version` normally. Its records are its own
	//! alone: one start, as the first record, `requests` requests ("Will get" records), and no message that
	//! begins with one of `foreign_prefixes` (what an earlier, failed start-up logged).
	std::vector<StartupRecord> ExpectLaterLoadWorks(const std::string &version, size_t requests,
	                                                const std::vector<std::string> &foreign_prefixes = {}) {
		auto database = Open();
		auto error = Load(*database.con);
		EXPECT_EQ(error, "") << "the later load failed";
		if (!error.empty()) {
			return {};
		}
		auto info = Info(*database.con);
		EXPECT_EQ(info.version, version);
		EXPECT_EQ(info.current_record_count, 0) << "the start-up's capture sink outlived it";
		auto records = Records(*database.con);
		EXPECT_FALSE(records.empty());
		if (!records.empty()) {
			EXPECT_EQ(records[0].Message(), "Wrapper started (brimbleton_init)") << Messages(records);
		}
		EXPECT_EQ(std::count_if(records.begin(), records.end(),
		                        [](const StartupRecord &record) {
			                        return record.Message() == "Wrapper started (brimbleton_init)";
		                        }),
		          1)
		    << Messages(records);
		auto is_request = [](const StartupRecord &record) {
			return record.Message().rfind("Will get '", 0) == 0;
		};
		EXPECT_EQ(std::count_if(records.begin(), records.end(), is_request), static_cast<long>(requests))
		    << Messages(records);
		for (auto &prefix : foreign_prefixes) {
			EXPECT_FALSE(HasMessageStartingWith(records, prefix)) << "a record of the failed start-up: " << prefix;
		}
		ExpectTargetComplete(version);
		return records;
	}

	//! Index of the first record whose message ends with `suffix`, or -1
	static int IndexOfMessageEndingWith(const std::vector<StartupRecord> &records, const std::string &suffix) {
		for (size_t i = 0; i < records.size(); i++) {
			if (EndsWith(records[i].Message(), suffix)) {
				return static_cast<int>(i);
			}
		}
		return -1;
	}

	size_t children = 0;
};

} // namespace test
} // namespace bk
