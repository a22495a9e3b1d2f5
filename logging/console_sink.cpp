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
	auto parsed = nlohmann::json::parse(record, nullptr, true, false);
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
