// Installation of the implementation file on the official engine, with real files in a
// temporary extension directory and a stand-in download host on 127.0.0.1: downloads and
// local copies, the decision whether to install, every failure with its message, and that a
// failure never leaves a partial target behind.
//
// A few failures need the operating system's help to happen for real: root's right to
// ignore file permissions is given up on one thread (RunHeedingFilePermissions), a write
// fails partway through a file-size limit, and fsync is interposed in this program so that
// the flush before the move can be watched and made to fail.

#include "install_fixture.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/gzip_file_system.hpp"
#include "extension_files.hpp"
#include "http_standin.hpp"
#include "support/scoped_env.hpp"
#include "wrapper_init.hpp"

#include <csignal>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>

//===--------------------------------------------------------------------===//
// fsync, watched: this program's definition takes the place of the C library's
//===--------------------------------------------------------------------===//

namespace {

//! A file as it was when it was flushed to disk
struct FlushedFile {
	// Resolved through /proc/self/fd; empty when readlink fails.
	std::string path;
	// st_size when the flush was called. Tests compare it with the full content length to prove
	// that the file was complete before it was flushed.
	int64_t size;
	//! Whether the watched target existed at that moment, and its content then
	bool target_existed;
	// Filled only when the target is a regular file; stays empty for a missing target or a
	// directory.
	std::string target_content;
};

// Shared between the fixture and the interposed flush functions. Every access takes lock because a
// flush may run on any thread of the process.
struct FlushWatch {
	std::mutex lock;
	std::vector<FlushedFile> flushed;
	// Full path of the install's target. SetUp sets it and TearDown clears it; when empty,
	// WatchedFlush skips the target check.
	std::string target;
	//! errno that every flush fails with; 0: flushes go through
	int fail_with = 0;
};

// A function-local static, built on first use, so it is ready even when a flush happens before or
// after the test's own objects exist.
FlushWatch &Flushes() {
	static FlushWatch watch;
	return watch;
}

// Records the flushed file's path and size and the target's state at that moment. It then either
// fails with fail_with or forwards the call to the real function, so flushes outside the failure
// tests still reach the disk.
int WatchedFlush(int fd, const char *real_name) {
	auto &watch = Flushes();
	int fail_with;
	{
		std::lock_guard<std::mutex> guard(watch.lock);
		// Large enough for "/proc/self/fd/" followed by any int.
		char link[64];
		char buffer[PATH_MAX];
		snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
		// readlink does not append a NUL. One byte is held back and only length bytes are used to
		// build the string.
		auto length = ::readlink(link, buffer, sizeof(buffer) - 1);
		// Zero-initialised, so a failed fstat records size 0 instead of garbage.
		struct stat status {};
		::fstat(fd, &status);
		FlushedFile file {length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string(),
		                  static_cast<int64_t>(status.st_size), false, std::string()};
		std::error_code ignored;
		// The target's existence at flush time shows whether the flush came before the move; a
		// target that already exists means the flush came after it.
		if (!watch.target.empty() && std::filesystem::exists(watch.target, ignored)) {
			file.target_existed = true;
			if (std::filesystem::is_regular_file(watch.target, ignored)) {
				std::ifstream target(watch.target, std::ios::binary);
				file.target_content.assign(std::istreambuf_iterator<char>(target), std::istreambuf_iterator<char>());
			}
		}
		watch.flushed.push_back(std::move(file));
		// Copied under the lock so the real flush below runs without holding the mutex.
		fail_with = watch.fail_with;
	}
	if (fail_with != 0) {
		errno = fail_with;
		return -1;
	}
	// RTLD_NEXT finds the next definition after this program's, the C library's; real_name selects
	// fsync or fdatasync.
	auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, real_name));
	return real(fd);
}

} // namespace

// Both flush calls go through WatchedFlush, so the tests see the flush whichever of the two the
// install uses.
extern "C" int fsync(int fd) {
	return WatchedFlush(fd, "fsync");
}

extern "C" int fdatasync(int fd) {
	return WatchedFlush(fd, "fdatasync");
}

namespace {

using bk::test::Answer;
using bk::test::Entries;
using bk::test::HttpStandin;
using bk::test::MakeAnswer;
using bk::test::OpenDatabase;
using bk::test::ParseRecords;
using bk::test::ReadFile;
using bk::test::ScopedEnv;
using bk::test::ScopedRecordingSink;
using bk::test::TempDir;
using bk::test::Tree;
using bk::test::WriteFile;
using bk::test::ExpectedExtensionDirectory;
using bk::test::RunHeedingFilePermissions;

// VERSION, TARGET_NAME and the template must agree: TARGET_NAME is
// get_extension_file_name(VERSION), as extension_files_test checks.
constexpr const char *VERSION = "1.2.3";
constexpr const char *TARGET_NAME = "brimbleton_impl.1.2.3.duckdb_extension";
constexpr const char *PREVIOUS_CONTENT = "content of the file installed before";
// The path part of the download template. SetUp expands it by hand into download_path, the path
// the host must serve.
constexpr const char *URL_TEMPLATE_PATH = "/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz";
//! download_url's WillGet record of the install's one request; "{host}" stands for the download host.
//! b390a7c376 is the source id of the official DuckDB v1.4.1 engine.
constexpr const char *DOWNLOAD_RECORD =
    "download_url: Will get '/v1.4.1/linux_amd64/brimbleton_impl.1.2.3.duckdb_extension.gz' from 'http://{host}' "
    "(attempt=1, timeout=5, duckdb-version=v1.4.1, duckdb-sourceid=b390a7c376, duckdb-platform=linux_amd64)";

//! The implementation stand-in, uncompressed, as DuckDB would load it
const std::string &StandinBytes() {
	// The file named by BK_IMPL_STANDIN_1_2_3 is read once and shared by all tests.
	static const std::string bytes = ReadFile(BK_IMPL_STANDIN_1_2_3);
	return bytes;
}

//! The same, as the download host serves it
const std::string &StandinGzip() {
	// Compressed once and reused, so each test serves identical bytes and the expected inflation
	// messages are computed from the same body.
	static const std::string gzip = bk::test::GzipCompress(StandinBytes());
	return gzip;
}

//! The directory of the stand-in file, as a template for local installs
std::string LocalTemplate() {
	// The file's own directory. ${NAME} then expands back to this same file only because it is
	// named brimbleton_impl.1.2.3.duckdb_extension, which CopiesLocalFileUnchanged relies on.
	auto directory = std::filesystem::path(BK_IMPL_STANDIN_1_2_3).parent_path().string();
	return directory + "/${NAME}.duckdb_extension";
}

//! The template expanded by hand for VERSION
std::string Expand(std::string text) {
	// Replaces every occurrence. The search resumes after the inserted text, so a replacement that
	// contains the placeholder is not expanded again.
	auto replace = [&](const std::string &from, const std::string &to) {
		for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
			text.replace(at, from.size(), to);
		}
	};
	replace("${REVISION}", duckdb::ExtensionHelper::GetVersionDirectoryName());
	replace("${PLATFORM}", duckdb::DuckDB::Platform());
	// The same value the install gives ${NAME}: the file name without its suffix,
	// "brimbleton_impl.1.2.3".
	replace("${NAME}", std::string("brimbleton_impl.") + VERSION);
	return text;
}

//! What a DuckDB exception carries
struct Caught {
	// thrown stays false, and type stays INVALID, when the body returns normally.
	bool thrown = false;
	duckdb::ExceptionType type = duckdb::ExceptionType::INVALID;
	std::string message;
};

// Any std::exception is read through ErrorData, which yields DuckDB's exception type and its raw
// message without the type prefix. Anything not derived from std::exception propagates.
template <class Body>
Caught CatchDuckDB(Body &&body) {
	try {
		body();
	} catch (std::exception &ex) {
		duckdb::ErrorData error(ex);
		return Caught {true, error.Type(), error.RawMessage()};
	}
	return Caught {};
}

//! The what() text of whatever `body` throws; fails the test when it throws nothing
template <class Body>
std::string WhatOf(Body &&body) {
	try {
		body();
	} catch (std::exception &ex) {
		return ex.what();
	}
	// A non-fatal failure so the caller carries on and compares against an empty string.
	ADD_FAILURE() << "expected an exception";
	return std::string();
}

//! The first "<target>.tmp-<uuid>" in a text; empty when there is none
std::string FindTemporaryPath(const std::string &text, const std::string &target) {
	// Regex metacharacters in the target are escaped so its dots match literally. The suffix is a
	// lower-case version-4 UUID: a 4 opens the third group and one of 8, 9, a or b opens the
	// fourth.
	std::regex escape(R"([.^$|()\[\]{}*+?\\])");
	std::regex pattern(std::regex_replace(target, escape, R"(\$&)") +
	                   R"(\.tmp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
	std::smatch match;
	return std::regex_search(text, match, pattern) ? match.str() : std::string();
}

//! Whether a name in the extension directory is a temporary file of the target
bool IsTemporaryName(const std::string &name) {
	// The whole name must be exactly one temporary path, because FindTemporaryPath only searches.
	// The empty check stops an empty name from matching an empty result.
	return !name.empty() && FindTemporaryPath(name, TARGET_NAME) == name;
}

//! Events of one directory, by inotify
class DirectoryWatch {
public:
	struct Event {
		uint32_t mask;
		std::string name;
	};

	// Non-blocking, so Drain returns once the queued events are read instead of waiting. Throws
	// when either the instance or the watch cannot be set up.
	explicit DirectoryWatch(const std::string &directory) {
		fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		if (fd < 0 || ::inotify_add_watch(fd, directory.c_str(), IN_ALL_EVENTS) < 0) {
			throw std::runtime_error("inotify on " + directory + " failed");
		}
	}
	~DirectoryWatch() {
		::close(fd);
	}
	DirectoryWatch(const DirectoryWatch &) = delete;
	DirectoryWatch &operator=(const DirectoryWatch &) = delete;

	std::vector<Event> Drain() {
		std::vector<Event> events;
		// Aligned so that each record can be read through an inotify_event pointer.
		alignas(inotify_event) char buffer[64 * 1024];
		for (;;) {
			auto length = ::read(fd, buffer, sizeof(buffer));
			// On the non-blocking descriptor an empty queue makes read fail, so a zero or negative
			// length ends the drain.
			if (length <= 0) {
				return events;
			}
			for (char *at = buffer; at < buffer + length;) {
				auto event = reinterpret_cast<inotify_event *>(at);
				// len is 0 for events on the watched directory itself; ExpectInstalledThroughMove
				// skips those by their empty name.
				events.push_back(Event {event->mask, event->len ? std::string(event->name) : std::string()});
				// Each record is the fixed header followed by len bytes of NUL-padded name.
				at += sizeof(inotify_event) + event->len;
			}
		}
	}

private:
	int fd = -1;
};

//! Lowers the file-size limit of the process (writes beyond it fail with EFBIG) and puts it back
class FileSizeLimit {
public:
	explicit FileSizeLimit(rlim_t bytes) {
		::getrlimit(RLIMIT_FSIZE, &saved);
		// Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignoring it makes
		// the write fail with EFBIG instead.
		previous_handler = std::signal(SIGXFSZ, SIG_IGN);
		rlimit lowered = saved;
		// Only the soft limit is lowered, which leaves the hard limit in place so the destructor
		// can raise the soft limit back.
		lowered.rlim_cur = bytes;
		::setrlimit(RLIMIT_FSIZE, &lowered);
	}
	// Restores the limit first and the signal handler second, so no moment has the low limit with
	// the default SIGXFSZ action.
	~FileSizeLimit() {
		::setrlimit(RLIMIT_FSIZE, &saved);
		std::signal(SIGXFSZ, previous_handler);
	}
	FileSizeLimit(const FileSizeLimit &) = delete;
	FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
	rlimit saved {};
	void (*previous_handler)(int) = SIG_DFL;
};

//! What the target was before the install
enum class Before { Absent, PresentAndForced };

// Names the parameter in test output, matching the suffixes used in the instantiation names.
void PrintTo(Before before, std::ostream *os) {
	*os << (before == Before::Absent ? "TargetAbsent" : "ForcedOverPresentTarget");
}

//! Where the file comes from
enum class Source { Url, LocalFile };

void PrintTo(Source source, std::ostream *os) {
	*os << (source == Source::Url ? "FromUrl" : "FromLocalFile");
}

// Fixture for install_if_needed. Each test gets its own extension root under a temporary
// directory, a local HTTP host, a sink that records log output, and a reset flush watch pointed at
// the target path.
class InstallTest : public ::testing::Test {
protected:
	void SetUp() override {
		// Both spellings of both variables are cleared, so settings in the calling environment
		// cannot force an install or redirect the download.
		for (auto name : {"brimbleton_force_install", "BRIMBLETON_FORCE_INSTALL", "brimbleton_extension_download_url",
		                  "BRIMBLETON_EXTENSION_DOWNLOAD_URL"}) {
			env.Unset(name);
		}
		extension_root = temp.Sub("extensions");
		db = OpenDatabase(extension_root);
		// Computed with DuckDB's own version directory name and platform, so it matches the
		// directory the install uses.
		directory = ExpectedExtensionDirectory(extension_root);
		target = directory + "/" + TARGET_NAME;
		// download_path is the server-side path that URL_TEMPLATE_PATH expands to for VERSION, and
		// download_url is that path on this host. Failure messages quote download_url.
		download_path = Expand(URL_TEMPLATE_PATH);
		download_url = host.Url(download_path);
		// The reset happens under the lock because the interposed flushes may run concurrently.
		// Setting target lets WatchedFlush record the target's state at every flush.
		std::lock_guard<std::mutex> guard(Flushes().lock);
		Flushes().flushed.clear();
		Flushes().target = target;
		Flushes().fail_with = 0;
	}
	// After the test, flushes are neither compared with this test's target nor made to fail.
	void TearDown() override {
		std::lock_guard<std::mutex> guard(Flushes().lock);
		Flushes().target.clear();
		Flushes().fail_with = 0;
	}

	// install_if_needed decides from the target's existence and brimbleton_force_install whether
	// to fetch anything.
	void Install(const std::string &version = VERSION) {
		bk::install_if_needed(*db->instance, version);
	}

	void UseTemplate(const std::string &value) {
		env.Set("brimbleton_extension_download_url", value);
	}
	//! The download host serves the stand-in and the template points at it
	void UseDownloadHost() {
		host.Serve(download_path, StandinGzip());
		// The template keeps its placeholders. The install expands them to download_path, which
		// the line above serves.
		UseTemplate(host.Url(URL_TEMPLATE_PATH));
	}
	//! The template names the uncompressed stand-in on disk
	void UseLocalFile() {
		UseTemplate(LocalTemplate());
	}
	void UseSource(Source source) {
		source == Source::Url ? UseDownloadHost() : UseLocalFile();
	}
	std::string SourceLocation(Source source) const {
		// The location an install reads, as it appears in the "installing extension from" record
		// and in failure messages.
		return source == Source::Url ? download_url : Expand(LocalTemplate());
	}

	//! An installed file of an earlier install, and brimbleton_force_install=1 when asked for
	void Prepare(Before before) {
		// The directory is always created. For PresentAndForced an older file is also placed at
		// the target and forcing is turned on, so a failure test can check that the older file
		// survives.
		std::filesystem::create_directories(directory);
		if (before == Before::PresentAndForced) {
			WriteFile(target, PREVIOUS_CONTENT);
			env.Set("brimbleton_force_install", "1");
		}
	}
	//! The target is as Prepare left it
	void ExpectTargetAsBefore(Before before) {
		if (before == Before::Absent) {
			EXPECT_FALSE(std::filesystem::exists(target)) << "a failed install left a target";
		} else {
			EXPECT_EQ(ReadFile(target), PREVIOUS_CONTENT) << "a failed install changed the target";
		}
	}
	std::vector<std::string> EntriesBefore(Before before) const {
		// What Entries(directory) must show after a failed install: nothing, or only the earlier
		// target.
		return before == Before::Absent ? std::vector<std::string>() : std::vector<std::string> {TARGET_NAME};
	}

	//! Messages of this install's records: install_if_needed's, and download_url's marked as such
	std::vector<std::string> Messages() const {
		std::vector<std::string> messages;
		// install_if_needed's records are kept bare and other functions' records get their
		// function name in front, giving strings such as "download_url: Will get ...".
		for (auto &record : ParseRecords(records->Records())) {
			auto function = record.Function();
			messages.push_back(function == "install_if_needed" ? record.Message() : function + ": " + record.Message());
		}
		return messages;
	}
	//! The messages a test expects, written out: "{target}" stands for the target path, "{host}" for
	//! the download host's "127.0.0.1:<port>" and "{source}" for the location the install reads
	std::vector<std::string> Expected(std::vector<std::string> messages, const std::string &source = "") const {
		// Each placeholder is replaced at every occurrence, resuming after the inserted text.
		// Without a source argument, "{source}" becomes the empty string.
		for (auto &message : messages) {
			for (auto &placeholder : {std::make_pair(std::string("{target}"), target),
			                          std::make_pair(std::string("{host}"), host.HostPort()),
			                          std::make_pair(std::string("{source}"), source)}) {
				for (auto at = message.find(placeholder.first); at != std::string::npos;
				     at = message.find(placeholder.first, at + placeholder.second.size())) {
					message.replace(at, placeholder.first.size(), placeholder.second);
				}
			}
		}
		return messages;
	}
	void ExpectNoCompletion() const {
		for (auto &message : Messages()) {
			// A failed install must never log its completion message.
			EXPECT_NE(message, "Completed installation");
		}
	}
	std::vector<FlushedFile> FlushedFiles() const {
		std::lock_guard<std::mutex> guard(Flushes().lock);
		std::vector<FlushedFile> result;
		for (auto &file : Flushes().flushed) {
			// A starts-with test: only flushes of files under this test's temporary directory
			// count. Flushes of other files in the process are ignored.
			if (file.path.rfind(temp.path, 0) == 0) {
				result.push_back(file);
			}
		}
		return result;
	}

	// Members are destroyed in reverse order, so db closes before the host, the sink, env and temp
	// go away, and the temporary directory outlives the database.
	TempDir temp {"bk_install_"};
	ScopedEnv env;
	ScopedRecordingSink records {"bk_install_test"};
	HttpStandin host;
	std::string extension_root;
	std::unique_ptr<duckdb::DuckDB> db;
	std::string directory;
	std::string target;
	std::string download_path;
	std::string download_url;
};

//===--------------------------------------------------------------------===//
// Successful installs
//===--------------------------------------------------------------------===//

//! The target only ever appears by the move of a complete, flushed and closed temporary file
void ExpectInstalledThroughMove(const std::vector<DirectoryWatch::Event> &events,
                                const std::vector<FlushedFile> &flushed, const std::string &target,
                                const std::string &content) {
	// SIZE_MAX means the event was not seen. A temporary file that is never closed therefore
	// leaves closed_at at SIZE_MAX and fails the closed-before-move check.
	std::string temporary_name;
	size_t closed_at = SIZE_MAX, moved_from_at = SIZE_MAX, moved_to_at = SIZE_MAX;
	for (size_t i = 0; i < events.size(); i++) {
		auto &event = events[i];
		if (event.name.empty()) {
			continue; // the directory itself
		}
		if (event.name == TARGET_NAME) {
			// Any event on the target name other than IN_MOVED_TO fails. The target is never
			// created, opened or written in place.
			EXPECT_EQ(event.mask, static_cast<uint32_t>(IN_MOVED_TO))
			    << "the target was touched other than by the move (inotify mask " << event.mask << ")";
			moved_to_at = i;
		} else if (IsTemporaryName(event.name)) {
			// The first event seen for a temporary name fixes which file is the temporary one; it
			// must be its creation.
			if (temporary_name.empty()) {
				temporary_name = event.name;
				EXPECT_EQ(event.mask, static_cast<uint32_t>(IN_CREATE)) << "first event of the temporary file";
			}
			EXPECT_EQ(event.name, temporary_name) << "more than one temporary file";
			if (event.mask & IN_CLOSE_WRITE) {
				closed_at = i;
			}
			if (event.mask & IN_MOVED_FROM) {
				moved_from_at = i;
			}
		} else if (!event.name.empty()) {
			ADD_FAILURE() << "unexpected file " << event.name;
		}
	}
	ASSERT_FALSE(temporary_name.empty()) << "no temporary file was written";
	ASSERT_NE(moved_to_at, SIZE_MAX) << "the target was not moved into place";
	EXPECT_LT(closed_at, moved_from_at) << "the temporary file was not closed before the move";
	// IN_MOVED_FROM followed directly by IN_MOVED_TO is a single rename from the temporary name to
	// the target.
	EXPECT_EQ(moved_from_at + 1, moved_to_at);

	// One flush, of the temporary file, at its full size, before the target existed. The callers
	// start without a target, so target_existed can only be true if the move came first.
	ASSERT_EQ(flushed.size(), 1u) << "the temporary file is flushed to disk once";
	EXPECT_EQ(flushed[0].path, std::filesystem::path(target).parent_path().string() + "/" + temporary_name);
	EXPECT_EQ(flushed[0].size, static_cast<int64_t>(content.size())) << "flushed before it was complete";
	EXPECT_FALSE(flushed[0].target_existed) << "flushed after the move";
}

TEST_F(InstallTest, DownloadsInflatesAndMovesIntoPlace) {
	UseDownloadHost();
	std::filesystem::create_directories(directory);
	// The watch needs an existing directory, which is why the directory is created before the
	// install.
	DirectoryWatch watch(directory);

	Install();
	auto events = watch.Drain();

	EXPECT_TRUE(ReadFile(target) == StandinBytes()) << "installed file differs from the uncompressed stand-in";
	EXPECT_EQ(Entries(directory), std::vector<std::string> {TARGET_NAME}) << "a temporary file was left";
	ExpectInstalledThroughMove(events, FlushedFiles(), target, StandinBytes());

	auto requests = host.Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].method, "GET");
	EXPECT_EQ(requests[0].target, download_path);
	// The download request carries no x-bk-token header.
	EXPECT_FALSE(requests[0].HasHeader("x-bk-token"));

	// The decision line, the source, download_url's single request record and the completion, in
	// that order.
	EXPECT_EQ(Messages(), Expected({"full_file_name={target}, force_install='0', exist=0",
	                                "installing extension from 'http://{host}/v1.4.1/linux_amd64/"
	                                "brimbleton_impl.1.2.3.duckdb_extension.gz'",
	                                DOWNLOAD_RECORD, "Completed installation"}));
	for (auto &record : ParseRecords(records->Records())) {
		EXPECT_EQ(record.level, bk::log::LogLevel::INFO) << record.Message();
		// Every record is INFO and is attributed to wrapper_init.cpp.
		EXPECT_EQ(record.FileName(), "extensions/native/src/wrapper_init.cpp");
	}
}

TEST_F(InstallTest, NotImplementedFromTheDownloadHostIsRetriedLikeAnyServerError) {
	// Unlike the version request, the download takes a 501 for a passing failure
	host.Script(download_path, {MakeAnswer(501, "not yet"), MakeAnswer(200, StandinGzip())});
	UseTemplate(host.Url(URL_TEMPLATE_PATH));

	Install();

	EXPECT_TRUE(ReadFile(target) == StandinBytes()) << "the answer after the 501 was not installed";
	EXPECT_EQ(Entries(directory), std::vector<std::string> {TARGET_NAME});
	auto requests = host.Requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].target, download_path);
	// The second request comes at least one second after the first, matching the "retry after 1s"
	// record.
	EXPECT_GE(requests[1].arrival - requests[0].arrival, std::chrono::seconds(1));
	auto messages = Messages();
	// Six records: the decision, the source and the first request record, then the retry notice at
	// index 3, one record not checked here, and the completion at index 5.
	ASSERT_EQ(messages.size(), 6u) << ::testing::PrintToString(messages);
	EXPECT_EQ(messages[3], "download_url: HTTP Error 501 (timeout 5s, attempt 1), will retry after 1s");
	EXPECT_EQ(messages[5], "Completed installation");
}

TEST_F(InstallTest, CopiesLocalFileUnchanged) {
	UseLocalFile();
	std::filesystem::create_directories(directory);
	DirectoryWatch watch(directory);

	Install();
	auto events = watch.Drain();

	// A local source is copied without inflation: the installed bytes equal the uncompressed file.
	EXPECT_TRUE(ReadFile(target) == StandinBytes()) << "the local file was not copied byte for byte";
	EXPECT_EQ(Entries(directory), std::vector<std::string> {TARGET_NAME});
	ExpectInstalledThroughMove(events, FlushedFiles(), target, StandinBytes());
	EXPECT_EQ(Messages(),
	          Expected({"full_file_name={target}, force_install='0', exist=0",
	                    "installing extension from '{source}'", "Completed installation"},
	                   std::filesystem::path(BK_IMPL_STANDIN_1_2_3).parent_path().string() +
	                       "/brimbleton_impl.1.2.3.duckdb_extension"));
	// No connection at all: a local template never reaches the host.
	EXPECT_EQ(host.AcceptedConnections(), 0u);
}

// A zero-length source is not a failure; it installs an empty regular file through the same path.
TEST_F(InstallTest, ZeroByteLocalSourceInstallsEmptyFile) {
	auto source = temp.Sub("empty.duckdb_extension");
	WriteFile(source, "");
	UseTemplate(source);

	Install();

	ASSERT_TRUE(std::filesystem::is_regular_file(target));
	EXPECT_EQ(std::filesystem::file_size(target), 0u);
	EXPECT_EQ(Entries(directory), std::vector<std::string> {TARGET_NAME});
	EXPECT_EQ(Messages(), Expected({"full_file_name={target}, force_install='0', exist=0",
	                                "installing extension from '{source}'", "Completed installation"},
	                               source));
}

TEST_F(InstallTest, PresentTargetIsKeptAndNothingIsRequested) {
	UseDownloadHost();
	Prepare(Before::Absent);
	// Written after Prepare(Before::Absent) so the target exists without brimbleton_force_install
	// being set.
	WriteFile(target, PREVIOUS_CONTENT);

	Install();

	EXPECT_EQ(ReadFile(target), PREVIOUS_CONTENT);
	EXPECT_EQ(Entries(directory), std::vector<std::string> {TARGET_NAME});
	// A present target without forcing ends the install before any request.
	EXPECT_EQ(host.AcceptedConnections(), 0u) << "a request was made for a file that is present";
	EXPECT_EQ(Messages(), Expected({"full_file_name={target}, force_install='0', exist=1",
	                                "Not installing extension: force_install='0', and '{target}' exists."}));
}

// A value for brimbleton_force_install and whether it must cause a replacement.
struct ForceCase {
	std::string value;
	bool forces;
};

void PrintTo(const ForceCase &force, std::ostream *os) {
	*os << "brimbleton_force_install=\"" << force.value << "\"";
}

class InstallForceTest : public InstallTest, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(InstallForceTest, ReplacesPresentTargetOnlyWhenForced) {
	UseDownloadHost();
	Prepare(Before::Absent);
	WriteFile(target, PREVIOUS_CONTENT);
	// Overrides any force flag with the case's value.
	env.Set("brimbleton_force_install", GetParam().value);

	Install();

	EXPECT_EQ(Entries(directory), std::vector<std::string> {TARGET_NAME});
	if (GetParam().forces) {
		EXPECT_TRUE(ReadFile(target) == StandinBytes()) << "a forced install did not replace the file";
		EXPECT_EQ(host.Requests().size(), 1u);
		EXPECT_EQ(Messages(), Expected({"full_file_name={target}, force_install='1', exist=1",
		                                "installing extension from 'http://{host}/v1.4.1/linux_amd64/"
		                                "brimbleton_impl.1.2.3.duckdb_extension.gz'",
		                                DOWNLOAD_RECORD, "Completed installation"}));
	} else {
		EXPECT_EQ(ReadFile(target), PREVIOUS_CONTENT);
		EXPECT_EQ(host.AcceptedConnections(), 0u);
		EXPECT_EQ(Messages(), Expected({"full_file_name={target}, force_install='0', exist=1",
		                                "Not installing extension: force_install='0', and '{target}' exists."}));
	}
}

INSTANTIATE_TEST_SUITE_P(Flag, InstallForceTest,
                         // which values are true is GetEnvBool's table (env_test): one on, one off here
                         ::testing::Values(ForceCase {"TRUE", true}, ForceCase {"yes", false}),
                         [](const ::testing::TestParamInfo<ForceCase> &info) {
	                         // For example
	                         // Flag/InstallForceTest.ReplacesPresentTargetOnlyWhenForced/Forces_TRUE.
	                         return info.param.forces ? "Forces_" + info.param.value : "DoesNotForce_" + info.param.value;
                         });

//===--------------------------------------------------------------------===//
// Locations that are not http(s) URLs are local paths
//===--------------------------------------------------------------------===//

struct LocalPathCase {
	std::string name;
	//! The template, given the download host's "127.0.0.1:<port>" and the test's directory
	std::function<std::string(const std::string &host_port, const std::string &temp)> make_template;
};

void PrintTo(const LocalPathCase &local, std::ostream *os) {
	*os << local.name;
}

class InstallLocalPathTest : public InstallTest, public ::testing::WithParamInterface<std::tuple<LocalPathCase, Before>> {};

TEST_P(InstallLocalPathTest, MissingLocalFileFailsWithoutRequest) {
	auto before = std::get<1>(GetParam());
	// what the location would name if it were taken as a URL is there to be fetched
	host.Serve(download_path, StandinGzip());
	// Expanded by hand so that the message and the "installing extension from" record can be
	// compared with the exact path.
	auto location = Expand(std::get<0>(GetParam()).make_template(host.HostPort(), temp.path));
	UseTemplate(std::get<0>(GetParam()).make_template(host.HostPort(), temp.path));
	Prepare(before);

	auto caught = CatchDuckDB([&]() { Install(); });

	ASSERT_TRUE(caught.thrown);
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	// A missing file gets ": no such file" after the quoted path; an unopenable one gets no suffix
	// (see SourceThatCannotBeOpened).
	EXPECT_EQ(caught.message, "Failed to read extension from \"" + location + "\": no such file");
	EXPECT_EQ(host.AcceptedConnections(), 0u) << "a local path was requested from the host";
	ExpectTargetAsBefore(before);
	EXPECT_EQ(Entries(directory), EntriesBefore(before));
	// With a present and forced target the decision line shows force_install='1' and exist=1; the
	// source line follows in both cases.
	EXPECT_EQ(Messages(), Expected({before == Before::Absent ? "full_file_name={target}, force_install='0', exist=0"
	                                                         : "full_file_name={target}, force_install='1', exist=1",
	                                "installing extension from '{source}'"},
	                               location));
}

INSTANTIATE_TEST_SUITE_P(
    Template, InstallLocalPathTest,
    ::testing::Combine(
        ::testing::Values(
            LocalPathCase {"CapitalHttpScheme",
                           [](const std::string &host_port, const std::string &) {
	                           return "HTTP://" + host_port + URL_TEMPLATE_PATH;
                           }},
            LocalPathCase {"CapitalHttpsScheme",
                           [](const std::string &host_port, const std::string &) {
	                           return "Https://" + host_port + URL_TEMPLATE_PATH;
                           }},
            LocalPathCase {"FileScheme",
                           [](const std::string &, const std::string &temp) {
	                           return "file://" + temp + "/sources/${NAME}.duckdb_extension";
                           }},
            LocalPathCase {"Empty", [](const std::string &, const std::string &) { return std::string(); }},
            LocalPathCase {"MissingFile",
                           [](const std::string &, const std::string &temp) {
	                           return temp + "/sources/${NAME}.duckdb_extension";
                           }}),
        ::testing::Values(Before::Absent, Before::PresentAndForced)),
    [](const ::testing::TestParamInfo<std::tuple<LocalPathCase, Before>> &info) {
	    // Produces names such as CapitalHttpScheme_TargetAbsent.
	    return std::get<0>(info.param).name +
	           (std::get<1>(info.param) == Before::Absent ? "_TargetAbsent" : "_ForcedOverPresentTarget");
    });

//===--------------------------------------------------------------------===//
// Download failures: wrapped, nothing written
//===--------------------------------------------------------------------===//

struct DownloadFailureCase {
	// requested is false for URLs that fail before any request leaves.
	std::string name;
	//! Scripts the host; returns the template
	std::function<std::string(HttpStandin &host, const std::string &download_path)> prepare;
	//! The what() text the wrapping message must embed, given the expanded URL
	std::function<std::string(const std::string &url)> inner_what;
	//! Whether the host gets the request
	bool requested;
};

void PrintTo(const DownloadFailureCase &failure, std::ostream *os) {
	*os << failure.name;
}

// A status with no body.
Answer StatusOnly(int status) {
	Answer answer;
	answer.status = status;
	return answer;
}

std::string ServeAndPointAt(HttpStandin &host, const std::string &download_path, const std::string &body) {
	host.Serve(download_path, body);
	return host.Url(URL_TEMPLATE_PATH);
}

// The message DuckDB's own gzip decoder gives for the same body. The install must embed it
// verbatim.
std::string InflationFailure(const std::string &body) {
	return WhatOf([&]() { duckdb::GZipFileSystem::UncompressGZIPString(body); });
}

//! The standard library's out-of-range text for a URL with nothing after its host: download_url
//! asks for the text from the "/" after the host on, and there is none
std::string OutOfRangeOf(const std::string &url) {
	return "basic_string::substr: __pos (which is 18446744073709551615) > this->size() (which is " +
	       std::to_string(url.size()) + ")";
}

std::string TruncatedGzip() {
	// The first half of the compressed file: a valid header but cut-off data.
	return StandinGzip().substr(0, StandinGzip().size() / 2);
}

//! The gzip header (ten bytes) and nothing of the compressed data
std::string GzipHeaderOnly() {
	return StandinGzip().substr(0, 10);
}

class InstallDownloadFailureTest : public InstallTest,
                            public ::testing::WithParamInterface<std::tuple<DownloadFailureCase, Before>> {};

TEST_P(InstallDownloadFailureTest, WrappedAndNothingWritten) {
	auto &failure = std::get<0>(GetParam());
	auto before = std::get<1>(GetParam());
	// prepare runs first so the host is scripted before the template is set.
	auto url_template = failure.prepare(host, download_path);
	auto url = Expand(url_template);
	UseTemplate(url_template);
	Prepare(before);
	auto inner = failure.inner_what(url);
	// An empty inner text would make the message comparison below weaker, so it is ruled out
	// first.
	ASSERT_FALSE(inner.empty());

	auto caught = CatchDuckDB([&]() { Install(); });

	ASSERT_TRUE(caught.thrown);
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	// The inner what() text sits between single quotes after the expanded URL.
	EXPECT_EQ(caught.message, "Failed to install extension from '" + url + "': '" + inner + "'");
	EXPECT_EQ(host.Requests().size(), failure.requested ? 1u : 0u);
	ExpectTargetAsBefore(before);
	EXPECT_EQ(Entries(directory), EntriesBefore(before)) << "a file was written for a failed download";
	// No flush of any file under the test's directory: a failed download writes nothing.
	EXPECT_TRUE(FlushedFiles().empty());
	ExpectNoCompletion();
}

INSTANTIATE_TEST_SUITE_P(
    Download, InstallDownloadFailureTest,
    ::testing::Combine(
        ::testing::Values(
            DownloadFailureCase {"NotFound",
                                 [](HttpStandin &host, const std::string &path) {
	                                 host.Script(path, {StatusOnly(404)});
	                                 return host.Url(URL_TEMPLATE_PATH);
                                 },
                                 [](const std::string &url) {
	                                 // A 404 becomes DuckDB's download IOException with the status
	                                 // code and the reason phrase.
	                                 return std::string(duckdb::IOException(
	                                                        "Failed to download \"%s\". Status code \"%d\": %s", url,
	                                                        404, std::string("Not Found"))
	                                                        .what());
                                 },
                                 true},
            DownloadFailureCase {"Forbidden",
                                 [](HttpStandin &host, const std::string &path) {
	                                 host.Script(path, {StatusOnly(403)});
	                                 return host.Url(URL_TEMPLATE_PATH);
                                 },
                                 [](const std::string &) {
	                                 // A 403 gets its own message naming DuckDB's library version
	                                 // and platform instead of the status code.
	                                 return std::string(
	                                     duckdb::IOException("Brimbleton extension is not available for this DuckDB "
	                                                         "version (%s) and platform (%s)",
	                                                         std::string(duckdb::DuckDB::LibraryVersion()),
	                                                         std::string(duckdb::DuckDB::Platform()))
	                                         .what());
                                 },
                                 true},
            DownloadFailureCase {"BodyNotGzip",
                                 [](HttpStandin &host, const std::string &path) {
	                                 return ServeAndPointAt(host, path, "an uncompressed body, not a gzip stream");
                                 },
                                 [](const std::string &) {
	                                 return InflationFailure("an uncompressed body, not a gzip stream");
                                 },
                                 true},
            DownloadFailureCase {"GzipOfNothing",
                                 [](HttpStandin &host, const std::string &path) {
	                                 return ServeAndPointAt(host, path, bk::test::GzipCompress(""));
                                 },
                                 [](const std::string &) { return InflationFailure(bk::test::GzipCompress("")); },
                                 true},
            DownloadFailureCase {"TruncatedGzip",
                                 [](HttpStandin &host, const std::string &path) {
	                                 return ServeAndPointAt(host, path, TruncatedGzip());
                                 },
                                 [](const std::string &) { return InflationFailure(TruncatedGzip()); }, true},
            DownloadFailureCase {"GzipHeaderOnly",
                                 [](HttpStandin &host, const std::string &path) {
	                                 return ServeAndPointAt(host, path, GzipHeaderOnly());
                                 },
                                 [](const std::string &) { return InflationFailure(GzipHeaderOnly()); }, true},
            DownloadFailureCase {"EmptyBody",
                                 [](HttpStandin &host, const std::string &path) {
	                                 return ServeAndPointAt(host, path, std::string());
                                 },
                                 [](const std::string &) { return InflationFailure(std::string()); }, true},
            DownloadFailureCase {"HttpNothingAfterHost",
                                 [](HttpStandin &host, const std::string &path) {
	                                 // The root path is served, so a request would succeed if one
	                                 // were made. The case still expects none.
	                                 host.Serve("/", StandinGzip());
	                                 return "http://" + host.HostPort();
                                 },
                                 OutOfRangeOf, false},
            DownloadFailureCase {"HttpsNothingAfterHost",
                                 [](HttpStandin &host, const std::string &path) {
	                                 // Nothing is served; the failure comes before any connection.
	                                 return "https://" + host.HostPort();
                                 },
                                 OutOfRangeOf, false}),
        ::testing::Values(Before::Absent, Before::PresentAndForced)),
    [](const ::testing::TestParamInfo<std::tuple<DownloadFailureCase, Before>> &info) {
	    return std::get<0>(info.param).name +
	           (std::get<1>(info.param) == Before::Absent ? "_TargetAbsent" : "_ForcedOverPresentTarget");
    });

//===--------------------------------------------------------------------===//
// Local sources that cannot be read
//===--------------------------------------------------------------------===//

class InstallLocalReadFailureTest : public InstallTest, public ::testing::WithParamInterface<Before> {};

TEST_P(InstallLocalReadFailureTest, SourceThatCannotBeOpened) {
	auto before = GetParam();
	auto source = temp.Sub("unreadable.duckdb_extension");
	WriteFile(source, StandinBytes());
	// Mode none: the source exists but cannot be opened by anyone who heeds permissions.
	std::filesystem::permissions(source, std::filesystem::perms::none);
	UseTemplate(source);
	Prepare(before);

	Caught caught;
	// The install runs on the helper's thread and caught is filled there. The helper joins that
	// thread before returning, so caught is complete here.
	bool ran = RunHeedingFilePermissions(temp.path, [&]() { caught = CatchDuckDB([&]() { Install(); }); });
	if (!ran) {
		// Root that cannot give up its override would simply read the file, so the test is skipped
		// instead of failed.
		GTEST_SKIP() << "file permissions cannot be made to apply to this process";
	}

	ASSERT_TRUE(caught.thrown);
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	// Unlike a missing file, an unopenable one gets no ": no such file" suffix.
	EXPECT_EQ(caught.message, "Failed to read extension from \"" + source + "\"");
	ExpectTargetAsBefore(before);
	EXPECT_EQ(Entries(directory), EntriesBefore(before)) << "a file was created for a source that cannot be opened";
	ExpectNoCompletion();
}

TEST_P(InstallLocalReadFailureTest, ReadErrorAfterOpenIsNotTakenForTheEnd) {
	// A regular file that opens but whose very first read fails (EIO: address 0 is not mapped)
	const std::string source = "/proc/self/mem";
	auto before = GetParam();
	UseTemplate(source);
	Prepare(before);

	auto caught = CatchDuckDB([&]() { Install(); });

	ASSERT_TRUE(caught.thrown) << "a read error installed a truncated copy";
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	EXPECT_EQ(caught.message, "Failed to read extension from \"" + source + "\"");
	ExpectTargetAsBefore(before);
	// A temporary file may remain after a read error, but no other name may appear.
	for (auto &name : Entries(directory)) {
		if (name != TARGET_NAME) {
			EXPECT_TRUE(IsTemporaryName(name)) << "unexpected file " << name;
		}
	}
	ExpectNoCompletion();
}

INSTANTIATE_TEST_SUITE_P(Local, InstallLocalReadFailureTest, ::testing::Values(Before::Absent, Before::PresentAndForced),
                         [](const ::testing::TestParamInfo<Before> &info) {
	                         return info.param == Before::Absent ? "TargetAbsent" : "ForcedOverPresentTarget";
                         });

//===--------------------------------------------------------------------===//
// Failures while the temporary file is written
//===--------------------------------------------------------------------===//

class InstallWriteFailureTest : public InstallTest, public ::testing::WithParamInterface<std::tuple<Source, Before>> {
protected:
	//! The message of a write failure, naming the temporary path found in `message`
	std::string ExpectedWriteFailure(Source source, const std::string &message) {
		// The temporary name is random, so it is taken from the message itself. The EXPECT then
		// checks that it has the target-plus-UUID form.
		auto temporary_path = FindTemporaryPath(message, target);
		EXPECT_FALSE(temporary_path.empty()) << "no temporary path beside the target in: " << message;
		// Local-file failures pass unwrapped with double quotes. Download failures are wrapped,
		// with the inner IOException's what() in single quotes.
		if (source == Source::LocalFile) {
			return "Failed to write extension to \"" + temporary_path + "\"";
		}
		return "Failed to install extension from '" + download_url + "': '" +
		       duckdb::IOException("Failed to write extension to '%s'", temporary_path).what() + "'";
	}
	//! New files beside the target: only temporary files
	std::vector<std::string> TemporaryFiles() {
		std::vector<std::string> names;
		for (auto &name : Entries(directory)) {
			if (name != TARGET_NAME) {
				EXPECT_TRUE(IsTemporaryName(name)) << "unexpected file " << name;
				names.push_back(name);
			}
		}
		return names;
	}
};

TEST_P(InstallWriteFailureTest, ExtensionDirectoryNotWritable) {
	auto source = std::get<0>(GetParam());
	auto before = std::get<1>(GetParam());
	UseSource(source);
	Prepare(before);
	// Readable and searchable but not writable, so no temporary file can be created beside the
	// target.
	std::filesystem::permissions(directory, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
	                                            std::filesystem::perms::group_read |
	                                            std::filesystem::perms::group_exec);

	Caught caught;
	bool ran = RunHeedingFilePermissions(temp.path, [&]() { caught = CatchDuckDB([&]() { Install(); }); });
	// Write permission is restored before the skip check so the temporary directory can still be
	// removed.
	std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
	if (!ran) {
		GTEST_SKIP() << "file permissions cannot be made to apply to this process";
	}

	ASSERT_TRUE(caught.thrown);
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	EXPECT_EQ(caught.message, ExpectedWriteFailure(source, caught.message));
	ExpectTargetAsBefore(before);
	EXPECT_EQ(Entries(directory), EntriesBefore(before));
	ExpectNoCompletion();
}

TEST_P(InstallWriteFailureTest, WriteFailsPartway) {
	auto source = std::get<0>(GetParam());
	auto before = std::get<1>(GetParam());
	UseSource(source);
	Prepare(before);
	// Builds the compressed body now, before the limit is lowered, so that one-time work happens
	// outside the limited section.
	StandinGzip();

	Caught caught;
	{
		// no file grows beyond 4 KiB: the first write stops there, the next one fails with EFBIG
		FileSizeLimit limit(4096);
		caught = CatchDuckDB([&]() { Install(); });
	}

	ASSERT_TRUE(caught.thrown) << "an install whose write failed succeeded";
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	EXPECT_EQ(caught.message, ExpectedWriteFailure(source, caught.message));
	ExpectTargetAsBefore(before);
	auto temporary = TemporaryFiles();
	// The partly written temporary file is left in place, and it is no larger than the limit.
	ASSERT_EQ(temporary.size(), 1u) << "the partly written temporary file stays";
	EXPECT_LE(std::filesystem::file_size(directory + "/" + temporary[0]), 4096u);
	ExpectNoCompletion();
}

TEST_P(InstallWriteFailureTest, FlushFails) {
	auto source = std::get<0>(GetParam());
	auto before = std::get<1>(GetParam());
	UseSource(source);
	Prepare(before);
	{
		std::lock_guard<std::mutex> guard(Flushes().lock);
		// Every flush, fsync or fdatasync, now fails with EIO until TearDown resets the watch.
		Flushes().fail_with = EIO;
	}

	auto caught = CatchDuckDB([&]() { Install(); });

	ASSERT_TRUE(caught.thrown) << "an install whose flush to disk failed succeeded";
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	EXPECT_EQ(caught.message, ExpectedWriteFailure(source, caught.message));
	ExpectTargetAsBefore(before);
	auto temporary = TemporaryFiles();
	ASSERT_EQ(temporary.size(), 1u);
	auto flushed = FlushedFiles();
	ASSERT_FALSE(flushed.empty());
	// The first flush recorded under the test's directory was of the temporary file that remains.
	EXPECT_EQ(flushed[0].path, directory + "/" + temporary[0]);
	ExpectNoCompletion();
}

INSTANTIATE_TEST_SUITE_P(Install, InstallWriteFailureTest,
                         ::testing::Combine(::testing::Values(Source::Url, Source::LocalFile),
                                            ::testing::Values(Before::Absent, Before::PresentAndForced)),
                         [](const ::testing::TestParamInfo<std::tuple<Source, Before>> &info) {
	                         return std::string(std::get<0>(info.param) == Source::Url ? "FromUrl" : "FromLocalFile") +
	                                (std::get<1>(info.param) == Before::Absent ? "_TargetAbsent"
	                                                                          : "_ForcedOverPresentTarget");
                         });

//===--------------------------------------------------------------------===//
// A move that fails
//===--------------------------------------------------------------------===//

class InstallMoveFailureTest : public InstallTest, public ::testing::WithParamInterface<Source> {};

TEST_P(InstallMoveFailureTest, LeavesOneCompleteTemporaryFileAndTheTargetUnchanged) {
	auto source = GetParam();
	UseSource(source);
	// A non-empty directory where the target belongs: no file exists there, and rename cannot replace it
	std::filesystem::create_directories(target);
	// A non-empty directory: rename onto it fails, and the fixture's target watch finds no regular
	// file there.
	WriteFile(target + "/kept", "kept");

	auto caught = CatchDuckDB([&]() { Install(); });

	ASSERT_TRUE(caught.thrown);
	EXPECT_EQ(caught.type, duckdb::ExceptionType::IO);
	std::string move_failure = "Could not rename file!";
	if (source == Source::Url) {
		std::string prefix = "Failed to install extension from '" + download_url + "': '";
		// Download failures are wrapped: the prefix, a single quote, the inner message and a
		// closing quote.
		EXPECT_EQ(caught.message.rfind(prefix, 0), 0u) << caught.message;
		ASSERT_GT(caught.message.size(), prefix.size() + 1);
		// The text between the prefix and the closing quote is the inner exception's what() text,
		// which ErrorData reads back into its type and raw message.
		duckdb::ErrorData inner(caught.message.substr(prefix.size(), caught.message.size() - prefix.size() - 1));
		EXPECT_EQ(inner.Type(), duckdb::ExceptionType::IO);
		EXPECT_EQ(inner.RawMessage(), move_failure);
	} else {
		// A local copy gets the file system's move error with no wrapping.
		EXPECT_EQ(caught.message, move_failure) << "the file system's exception passes unwrapped";
	}

	auto entries = Entries(directory);
	ASSERT_EQ(entries.size(), 2u) << "exactly one new file beside the target";
	EXPECT_EQ(entries[0], TARGET_NAME);
	EXPECT_TRUE(IsTemporaryName(entries[1])) << entries[1];
	// The target name plus ".tmp-" (5 characters) plus a 36-character UUID.
	EXPECT_EQ(entries[1].size(), std::string(TARGET_NAME).size() + 5 + 36);
	// The move is the last step, so the temporary file that stays holds the complete uncompressed
	// content.
	EXPECT_TRUE(ReadFile(directory + "/" + entries[1]) == StandinBytes()) << "the temporary file is complete";
	EXPECT_TRUE(std::filesystem::is_directory(target));
	EXPECT_EQ(Entries(target), std::vector<std::string> {"kept"});
	ExpectNoCompletion();
}

INSTANTIATE_TEST_SUITE_P(Install, InstallMoveFailureTest, ::testing::Values(Source::Url, Source::LocalFile),
                         [](const ::testing::TestParamInfo<Source> &info) {
	                         return info.param == Source::Url ? "FromUrl" : "FromLocalFile";
                         });

//===--------------------------------------------------------------------===//
// Versions that are not a single file-name part
//===--------------------------------------------------------------------===//

std::string SeparatorCaseName(const ::testing::TestParamInfo<std::tuple<std::string, Source>> &info) {
	// Combine varies its last parameter fastest, so each version takes two consecutive indices,
	// one per source. Dividing the index by 2 picks the version's name, which must follow the
	// order of the versions below.
	static const char *names[] = {"DotDotSlash", "Backslash"};
	return std::string(names[info.index / 2]) + (std::get<1>(info.param) == Source::Url ? "_FromUrl" : "_FromLocalFile");
}

class InstallVersionTest : public InstallTest,
                                 public ::testing::WithParamInterface<std::tuple<std::string, Source>> {};

TEST_P(InstallVersionTest, RefusedBeforeAnythingIsTouched) {
	auto version = std::get<0>(GetParam());
	UseSource(std::get<1>(GetParam()));
	// every path is served, and a forced install would not stop at an existing file
	host.Serve(download_path, StandinGzip());
	env.Set("brimbleton_force_install", "1");
	// A snapshot of the whole temporary tree, so a file created anywhere, not only beside the
	// target, is noticed.
	auto tree_before = Tree(temp.path);

	bool refused = false;
	try {
		Install(version);
	} catch (duckdb::InternalException &ex) {
		refused = true;
		EXPECT_NE(duckdb::ErrorData(ex).RawMessage().find(version), std::string::npos) << "the refusal names the version";
	} catch (std::exception &ex) {
		ADD_FAILURE() << "not refused with an InternalException: " << ex.what();
	}

	EXPECT_TRUE(refused);
	EXPECT_EQ(host.AcceptedConnections(), 0u) << "a request was made for a refused version";
	EXPECT_EQ(Tree(temp.path), tree_before) << "a file was created for a refused version";
	// Refusal happens before the first log record.
	EXPECT_TRUE(records->Records().empty()) << "a refused version logs nothing";
	EXPECT_TRUE(FlushedFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Version, InstallVersionTest,
                         // which versions are refused is the file-name rule's table (extension_files_test)
                         ::testing::Combine(::testing::Values("../1.2.3", "1.2\\3"),
                                            ::testing::Values(Source::Url, Source::LocalFile)),
                         SeparatorCaseName);

} // namespace
