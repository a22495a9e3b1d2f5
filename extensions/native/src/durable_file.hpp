//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/durable_file.hpp
//===----------------------------------------------------------------------===//

#pragma once

#include <cstddef>
#include <string>

namespace bk {

//! Writes a new file (created or truncated) and flushes it to disk before closing, so that a
//! file moved into place afterwards is complete even across a power loss. Every step reports
//! failure; a file left behind by a failure is incomplete.
class DurableFileWriter {
public:
	DurableFileWriter() = default;
	~DurableFileWriter();
	DurableFileWriter(const DurableFileWriter &) = delete;
	DurableFileWriter &operator=(const DurableFileWriter &) = delete;

	bool Open(const std::string &path);
	//! Writes all of the data, however many system calls that takes
	bool Write(const char *data, std::size_t size);
	//! Flushes to disk and closes
	bool Finish();

private:
	int fd = -1;
};

} // namespace bk
