// Preloaded (LD_PRELOAD) into a child of the reliability tests: holds the process at the
// move of a temporary file "<name>.tmp-<uuid>" onto "<name>", where <name> ends in
// ".duckdb_extension" (DuckDB's LocalFileSystem::MoveFile calls rename(2)). Other renames
// pass straight through. Environment:
//   BK_RENAME_HOLD          "before": hold before the move; "after": hold once it is done
//   BK_RENAME_HOLD_ANNOUNCE when the hold begins, the file <this>.<pid> is created (holding the two paths)
//   BK_RENAME_HOLD_RELEASE  the hold ends once this file exists (at the latest after 60 s)

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char *EXTENSION_SUFFIX = ".duckdb_extension";
constexpr int LONGEST_HOLD_MS = 60 * 1000;

bool EndsWith(const char *text, const char *suffix) {
	auto text_length = std::strlen(text);
	auto suffix_length = std::strlen(suffix);
	return text_length >= suffix_length && std::strcmp(text + text_length - suffix_length, suffix) == 0;
}

bool IsInstallMove(const char *source, const char *target) {
	return source && target && std::strstr(source, ".tmp-") && EndsWith(target, EXTENSION_SUFFIX);
}

void Hold(const char *source, const char *target) {
	auto announce = std::getenv("BK_RENAME_HOLD_ANNOUNCE");
	auto release = std::getenv("BK_RENAME_HOLD_RELEASE");
	if (announce) {
		// written under another name and moved, so that the test never reads it half-written
		std::string announced = std::string(announce) + "." + std::to_string(::getpid());
		std::string partial = announced + ".partial";
		auto fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd >= 0) {
			std::string text = std::string(source) + "\n" + target + "\n";
			auto ignored = ::write(fd, text.data(), text.size());
			(void)ignored;
			::close(fd);
			// the real rename: this one is not an install move, but do not rely on that
			static auto real_rename = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(RTLD_NEXT, "rename"));
			real_rename(partial.c_str(), announced.c_str());
		}
	}
	for (int waited = 0; waited < LONGEST_HOLD_MS; waited += 10) {
		if (release && ::access(release, F_OK) == 0) {
			return;
		}
		timespec pause {0, 10 * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
}

} // namespace

extern "C" int rename(const char *source, const char *target) {
	static auto real_rename = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(RTLD_NEXT, "rename"));
	auto mode = std::getenv("BK_RENAME_HOLD");
	bool hold = mode && IsInstallMove(source, target);
	if (hold && std::strcmp(mode, "before") == 0) {
		Hold(source, target);
	}
	auto result = real_rename(source, target);
	auto saved_errno = errno;
	if (hold && std::strcmp(mode, "after") == 0) {
		Hold(source, target);
	}
	errno = saved_errno;
	return result;
}
