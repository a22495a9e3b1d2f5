/*
 * Compresses test data with the system's gzip program. GzipCompress writes the bytes to a fresh
 * temporary file, runs gzip on it through RunGzip and unlinks the file whether gzip succeeds or
 * throws. GzipFile runs gzip on an existing file and writes the result to its target. RunGzip
 * spawns gzip with the file as standard input and a pipe as standard output, reads the pipe to its
 * end, then reaps the child and throws unless it exited with status 0.
 */
#include "gzip_helper.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so that gzip inherits this process's environment.
extern char **environ;

namespace bk {
namespace test {

namespace {

//! Runs `gzip -c -n` with `input_path` as standard input and returns its standard output
std::string RunGzip(const std::string &input_path) {
	int output[2];
	// Both ends are close-on-exec; the child still gets the write end, because the dup2 onto
	// standard output clears that flag, while the read end stays out of gzip.
	if (pipe2(output, O_CLOEXEC) != 0) {
		throw std::runtime_error(std::string("GzipCompress: pipe failed: ") + std::strerror(errno));
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_path.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
	char program[] = "gzip";
	char to_stdout[] = "-c";
	// Leaves the file name and time stamp out of the gzip header, so the same input gives the same
	// bytes.
	char no_name[] = "-n";
	char *argv[] = {program, to_stdout, no_name, nullptr};
	pid_t pid = 0;
	auto spawn_error = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent's write end must close before reading, or read would never see end of file after
	// gzip exits.
	close(output[1]);
	if (spawn_error != 0) {
		close(output[0]);
		throw std::runtime_error(std::string("GzipCompress: cannot run gzip: ") + std::strerror(spawn_error));
	}
	std::string compressed;
	char buffer[64 * 1024];
	for (;;) {
		auto n = read(output[0], buffer, sizeof(buffer));
		if (n < 0 && errno == EINTR) {
			continue;
		}
		// Zero is end of file and a negative count is any other error; both end the loop, and
		// gzip's exit status decides the outcome.
		if (n <= 0) {
			break;
		}
		compressed.append(buffer, static_cast<size_t>(n));
	}
	close(output[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		throw std::runtime_error("GzipCompress: gzip failed on \"" + input_path + "\"");
	}
	return compressed;
}

} // namespace

std::string GzipCompress(const std::string &data) {
	auto pattern = (std::filesystem::temp_directory_path() / "bk_gzip_input_XXXXXX").string();
	std::vector<char> path(pattern.begin(), pattern.end());
	path.push_back('\0');
	// mkstemp rewrites the XXXXXX in place, hence the writable, null-terminated copy of the
	// pattern.
	int fd = mkstemp(path.data());
	if (fd < 0) {
		throw std::runtime_error("GzipCompress: cannot create a file from \"" + pattern + "\"");
	}
	std::string input_path = path.data();
	size_t written = 0;
	while (written < data.size()) {
		auto n = write(fd, data.data() + written, data.size() - written);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			close(fd);
			unlink(input_path.c_str());
			throw std::runtime_error("GzipCompress: cannot write \"" + input_path + "\"");
		}
		written += static_cast<size_t>(n);
	}
	close(fd);
	// The temporary file is unlinked on both the success path and the throwing path.
	try {
		auto compressed = RunGzip(input_path);
		unlink(input_path.c_str());
		return compressed;
	} catch (...) {
		unlink(input_path.c_str());
		throw;
	}
}

void GzipFile(const std::string &source, const std::string &target) {
	if (!std::filesystem::is_regular_file(source)) {
		throw std::runtime_error("GzipFile: no such file \"" + source + "\"");
	}
	auto compressed = RunGzip(source);
	std::ofstream out(target, std::ios::binary | std::ios::trunc);
	out.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
	out.close();
	// Checked after close, so that a failed write or flush also throws.
	if (!out) {
		throw std::runtime_error("GzipFile: cannot write \"" + target + "\"");
	}
}

} // namespace test
} // namespace bk
