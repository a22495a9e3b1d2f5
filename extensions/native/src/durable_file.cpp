/*
 * Writes a file through a raw descriptor: Open creates or truncates it, Write repeats until all
 * bytes land, and Finish syncs then closes, after which the destructor closes nothing.
 */
#include "durable_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace bk {

DurableFileWriter::~DurableFileWriter() {
	if (fd >= 0) {
		::close(fd);
	}
}

bool DurableFileWriter::Open(const std::string &path) {
	fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	return fd >= 0;
}

bool DurableFileWriter::Write(const char *data, std::size_t size) {
	if (fd < 0) {
		return false;
	}
	while (size > 0) {
		auto written = ::write(fd, data, size);
		if (written < 0) {
			// Interrupted by a signal before any byte was written, so the same bytes are tried
			// again.
			if (errno == EINTR) {
				continue;
			}
			return false;
		}
		data += written;
		size -= static_cast<std::size_t>(written);
	}
	return true;
}

bool DurableFileWriter::Finish() {
	if (fd < 0) {
		return false;
	}
	bool flushed = ::fsync(fd) == 0;
	bool closed = ::close(fd) == 0;
	fd = -1;
	return flushed && closed;
}

} // namespace bk
