//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/console_sink.hpp
//
// The library's own sink "console" and its one-time set-up.
//===----------------------------------------------------------------------===//

#pragma once

#include "log.hpp"

#include <mutex>
#include <ostream>
#include <string>

namespace bk {
namespace log {

//! Prints records on standard output (standard error for ERROR), as JSON lines or text lines.
//! Level and format come from brimbleton_logging and brimbleton_logging_format, read once at creation.
class ConsoleSink : public LogSink {
public:
	ConsoleSink();
	~ConsoleSink() override;

	void Write(LogLevel record_level, const std::string &record) override;
	void WriteRaw(LogLevel record_level, const std::string &text) override;

	bool IsJsonFormat() const {
		return json_format;
	}

private:
	static std::ostream &StreamFor(LogLevel record_level);
	void WriteLine(std::ostream &stream, const std::string &text);
	void WriteTextLine(std::ostream &stream, const std::string &record);

	std::mutex mutex;
	bool json_format;
};

//! "none", "error", "warn", "info", "debug", "trace", "true", "1", "false", "0" in any letter case;
//! anything else throws std::runtime_error
LogLevel ParseLogLevel(const std::string &text);

//! Sets the library up once per process: installs a non-empty callback, registers the console sink
void Initialize(ContextCallback callback);

} // namespace log
} // namespace bk
