/*
 * Writes one JSON log record onto a stream, member by member, with no buffering of its own. Each
 * Add writes a comma when needed, then the quoted member name and a colon, then the value.
 * AddStandardFields appends the pid, the thread id (cached per thread), the UTC time to the
 * millisecond and the level name. AddCommonFields then lets the registry's context callback append
 * its own members. The caller writes the surrounding braces.
 */
#include "json_record.hpp"

#include "registry_state.hpp"

#include <ctime>
#include <iomanip>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace bk {
namespace log {

namespace {
// Filled on the thread's first record, so the id is formatted once per thread.
thread_local std::string thread_text;
} // namespace

void WriteJsonString(std::ostream &out, const std::string &text) {
	// Serialised apart first, so that invalid UTF-8 leaves nothing half-written on the stream.
	auto serialised = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
	out << serialised;
}

void JsonObjectStream::BeginMember(const std::string &member) {
	// The post-increment means count 0 writes no comma and every later member writes one first.
	if (count++ > 0) {
		*out << ",";
	}
	WriteJsonString(*out, member);
	*out << ":";
}

void JsonObjectStream::Add(const std::string &member, const std::string &value) {
	BeginMember(member);
	WriteJsonString(*out, value);
}

void JsonObjectStream::Add(const std::string &member, const int32_t &value) {
	BeginMember(member);
	*out << static_cast<int64_t>(value);
}

void JsonObjectStream::Add(const std::string &member, const char *const &value) {
	Add(member, std::string(value));
}

const char *LevelName(LogLevel level) {
	switch (level) {
	case LogLevel::NONE:
		return "NONE";
	case LogLevel::ERROR:
		return "ERROR";
	case LogLevel::WARN:
		return "WARN";
	case LogLevel::INFO:
		return "INFO";
	case LogLevel::DEBUG:
		return "DEBUG";
	case LogLevel::TRACE:
		return "TRACE";
	}
	// Reached only for a value that no case names, since each named case returns.
	throw std::invalid_argument("Unknown value for log_level");
}

void JsonObjectStream::AddStandardFields(LogLevel record_level) {
	Add("pid", static_cast<int32_t>(getpid()));
	if (thread_text.empty()) {
		thread_text = ThreadIdString();
	}
	Add("thread", std::string(thread_text));
	auto now = std::chrono::system_clock::now();
	// Written raw because FormatTimestamp's text already carries its double quotes.
	BeginMember("time");
	*out << FormatTimestamp(now);
	Add("log_level", LevelName(record_level));
}

void JsonObjectStream::AddCommonFields(LogLevel record_level) {
	AddStandardFields(record_level);
	detail::context_callback(*this);
}

std::string ThreadIdString() {
	std::ostringstream text;
	// The classic locale keeps the decimal id free of digit grouping.
	text.imbue(std::locale::classic());
	text << std::this_thread::get_id();
	return text.str();
}

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
	auto since_epoch = time.time_since_epoch();
	auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
	// For example, 12345 ms since the epoch gives 12 whole seconds and 345 ms, printed as
	// "1970-01-01T00:00:12.345Z".
	auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;

	std::time_t seconds = static_cast<std::time_t>(whole_seconds);
	std::tm fields {};
	gmtime_r(&seconds, &fields);

	std::ostringstream text;
	text.imbue(std::locale::classic());
	// setw(3) with '0' fill pads the milliseconds, so 7 ms prints as "007".
	text << '"' << std::put_time(&fields, "%FT%T.") << std::setw(3) << std::setfill('0') << millis << "Z\"";
	return text.str();
}

} // namespace log
} // namespace bk
