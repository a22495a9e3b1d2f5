#include "console_sink.hpp"

#include "env.hpp"
#include "record_field.hpp"
#include "registry_state.hpp"

#include <cctype>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace bk {
namespace log {

namespace {

std::string ToLower(std::string text) {
	for (auto &c : text) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return text;
}

bool IsJsonFormatText(const std::string &format) {
	return ToLower(format) == "json";
}

//! Deeper values are refused: printing a member serialises it recursively, and a record
//! nested tens of thousands deep would overflow the stack. Our own records are flat.
constexpr size_t MAX_RECORD_NESTING = 1000;

[[noreturn]] void ThrowUnreadableRecord(size_t byte, const std::string &why) {
	throw nlohmann::json::parse_error::create(101, byte, why, nullptr);
}

//! Checks what nlohmann's reader would let through: a NUL byte (which it takes for the end of
//! the input) and nesting deeper than MAX_RECORD_NESTING. Neither occurs in a JSON text we can print.
void CheckRecordShape(const std::string &record) {
	size_t depth = 0;
	bool in_string = false;
	bool escaped = false;
	for (size_t i = 0; i < record.size(); i++) {
		char c = record[i];
		if (c == '\0') {
			ThrowUnreadableRecord(i + 1, "NUL byte in a log record");
		}
		if (in_string) {
			if (escaped) {
				escaped = false;
			} else if (c == '\\') {
				escaped = true;
			} else if (c == '"') {
				in_string = false;
			}
		} else if (c == '"') {
			in_string = true;
		} else if (c == '[' || c == '{') {
			if (++depth > MAX_RECORD_NESTING) {
				ThrowUnreadableRecord(i + 1, "log record nested too deeply");
			}
		} else if ((c == ']' || c == '}') && depth > 0) {
			depth--;
		}
	}
}

//! The record as one JSON value; anything that is not one, or that cannot be represented
//! (a number beyond a double, say), is a parse_error and nothing gets printed
nlohmann::json ParseRecord(const std::string &record) {
	CheckRecordShape(record);
	try {
		return nlohmann::json::parse(record, nullptr, true, false);
	} catch (nlohmann::json::out_of_range &ex) {
		ThrowUnreadableRecord(0, ex.what());
	}
}

} // namespace

LogLevel ParseLogLevel(const std::string &text) {
	struct Accepted {
		const char *text;
		LogLevel level;
	};
	static const Accepted accepted[] = {
	    {"none", LogLevel::NONE},   {"error", LogLevel::ERROR}, {"warn", LogLevel::WARN}, {"info", LogLevel::INFO},
	    {"debug", LogLevel::DEBUG}, {"trace", LogLevel::TRACE}, {"true", LogLevel::INFO}, {"1", LogLevel::INFO},
	    {"false", LogLevel::NONE},  {"0", LogLevel::NONE},
	};
	auto lowered = ToLower(text);
	for (auto &entry : accepted) {
		if (lowered == entry.text) {
			return entry.level;
		}
	}
	throw std::runtime_error("Unrecognized parameter \"" + text + "\". Expected NONE, INFO, TRACE or boolean value");
}

std::string GetRecordField(const nlohmann::json &record, const std::string &member) {
	if (!record.is_object()) {
		return "n/a";
	}
	auto entry = record.find(member);
	if (entry == record.end()) {
		return "n/a";
	}
	if (entry->is_string()) {
		return entry->get<std::string>();
	}
	return entry->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

ConsoleSink::ConsoleSink()
    : LogSink("console", ParseLogLevel(GetEnvOrDefault("brimbleton_logging", "none"))),
      json_format(IsJsonFormatText(GetEnvOrDefault("brimbleton_logging_format", "default"))) {
}

ConsoleSink::~ConsoleSink() = default;

std::ostream &ConsoleSink::StreamFor(LogLevel record_level) {
	return record_level == LogLevel::ERROR ? std::cerr : std::cout;
}

void ConsoleSink::Write(LogLevel record_level, const std::string &record) {
	auto &stream = StreamFor(record_level);
	if (json_format) {
		WriteLine(stream, record);
	} else {
		WriteTextLine(stream, record);
	}
}

void ConsoleSink::WriteRaw(LogLevel record_level, const std::string &text) {
	WriteLine(StreamFor(record_level), text);
}

void ConsoleSink::WriteLine(std::ostream &stream, const std::string &text) {
	std::lock_guard<std::mutex> lock(mutex);
	stream.write(text.data(), static_cast<std::streamsize>(text.size()));
	stream << std::endl;
}

void ConsoleSink::WriteTextLine(std::ostream &stream, const std::string &record) {
	// Parsing is the costly part: it runs before the lock, so writers parse in parallel.
	auto parsed = ParseRecord(record);
	std::lock_guard<std::mutex> lock(mutex);
	auto message = GetRecordField(parsed, "message");
	auto level_name = GetRecordField(parsed, "log_level");
	auto time = GetRecordField(parsed, "time");
	auto thread = GetRecordField(parsed, "thread");
	auto pid = GetRecordField(parsed, "pid");
	stream << "[" << pid << "][" << thread << "][" << time << "][" << level_name << "] " << message << std::endl;
}

void Initialize(ContextCallback callback) {
	std::lock_guard<std::recursive_mutex> lock(detail::registry_mutex);
	if (detail::initialized) {
		return;
	}
	if (callback) {
		detail::context_callback = callback;
	}
	detail::max_level.store(static_cast<int32_t>(LogLevel::NONE));
	auto console = std::make_shared<ConsoleSink>();
	AddSink(console);
	detail::initialized = true;
}

} // namespace log
} // namespace bk
