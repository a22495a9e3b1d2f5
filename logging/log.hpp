//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/log.hpp
//
// Levels, sinks, the process-wide sink registry and the log statement macros.
//===----------------------------------------------------------------------===//

#pragma once

#include "json_record.hpp"
#include "log_context.hpp"
#include "log_level.hpp"

#include <atomic>
#include <locale>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bk {
namespace log {

//! Base of every sink. Sinks are owned through shared pointers and serialise their own output.
class LogSink {
public:
	LogSink(std::string name, LogLevel level);
	LogSink(const LogSink &) = delete;
	LogSink &operator=(const LogSink &) = delete;
	virtual ~LogSink();

	//! Changes the sink's level; the registry's maximum is not updated
	virtual void SetLevel(LogLevel new_level);
	//! Receives one JSON record
	virtual void Write(LogLevel record_level, const std::string &record) = 0;
	//! Receives an already formatted text
	virtual void WriteRaw(LogLevel record_level, const std::string &text) = 0;

	//! Unique name in the registry, compared byte for byte
	const std::string name;
	//! Current level, read by the registry without a lock
	std::atomic<int32_t> level;
};

namespace detail {
//! The registry's maximum level; written under the registry lock, read without one
extern std::atomic<int32_t> max_level;
} // namespace detail

//! Registers a sink; throws std::runtime_error when its name is taken
void AddSink(const std::shared_ptr<LogSink> &sink);
//! Unregisters the sink of that name; throws std::runtime_error when there is none
void RemoveSink(const std::string &name);
//! The highest level any registered sink took when the registry last changed (one atomic load)
inline LogLevel GetMaxLevel() {
	return static_cast<LogLevel>(detail::max_level.load());
}
//! The registered sinks whose level admits a record of this level, in registration order
std::vector<std::shared_ptr<LogSink>> SinksAtLevel(const LogLevel &record_level);
//! Delivers a record to every registered sink whose level admits it
void Emit(const LogLevel &record_level, const std::string &record);

//! What a log statement's message pieces are written through: the stream's ordinary insertion,
//! except that 8-bit numbers (an attempt counter, say) are written in decimal, like any other
//! integer, rather than as a character. A plain char stays a character.
class MessageStream {
public:
	explicit MessageStream(std::ostream &out_p) : out(out_p) {
	}
	template <class T>
	MessageStream &operator<<(const T &piece) {
		out << piece;
		return *this;
	}
	MessageStream &operator<<(unsigned char piece) {
		out << static_cast<unsigned>(piece);
		return *this;
	}
	MessageStream &operator<<(signed char piece) {
		out << static_cast<int>(piece);
		return *this;
	}
	MessageStream &operator<<(std::ostream &(*manipulator)(std::ostream &)) {
		out << manipulator;
		return *this;
	}

private:
	std::ostream &out;
};

//! The function a log statement hands its record to (in the system always Emit)
using EmitFunction = void (*)(const LogLevel &, const std::string &);

//! Builds one record and hands it to emit; one instance per call site through the builder's type
template <class MessageBuilder>
void LogStatement(const char *file, int32_t line, const char *function, LogLevel record_level, EmitFunction emit,
                  MessageBuilder &&build_message) {
	// Records are the same whatever locale the host process set: no digit grouping in numbers.
	std::ostringstream message;
	message.imbue(std::locale::classic());
	std::ostringstream record;
	record.imbue(std::locale::classic());
	JsonObjectStream writer(record);
	record << "{";
	build_message(message);
	writer.Add("message", message.str());
	writer.Add("loc.filename", file);
	writer.Add("loc.line", line);
	writer.Add("loc.function", function);
	writer.AddCommonFields(record_level);
	record << "}";
	emit(record_level, record.str());
}

} // namespace log
} // namespace bk

//! A log statement: nothing past the level test runs unless some sink admits the level.
//! The message is a chain of stream insertions: BK_LOG(INFO, "got " << count << " files")
#define BK_LOG_AT(LEVEL, ...)                                                                                         \
	do {                                                                                                               \
		if (::bk::log::LevelAdmits(::bk::log::GetMaxLevel(), (LEVEL))) {                                              \
			::bk::log::LogStatement(__FILE__, __LINE__, __func__, (LEVEL), &::bk::log::Emit,                          \
			                        [&](std::ostream &bk_log_out_) {                                              \
				                        ::bk::log::MessageStream bk_log_message_(bk_log_out_);                        \
				                        bk_log_message_ << __VA_ARGS__;                                               \
			                        });                                                                           \
		}                                                                                                              \
	} while (0)

#define BK_LOG(LEVEL, ...) BK_LOG_AT(::bk::log::LogLevel::LEVEL, __VA_ARGS__)
#define BK_LOG_INFO(...)   BK_LOG(INFO, __VA_ARGS__)
#define BK_LOG_ERROR(...)  BK_LOG(ERROR, __VA_ARGS__)
#define BK_LOG_DEBUG(...)  BK_LOG(DEBUG, __VA_ARGS__)
