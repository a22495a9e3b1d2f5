//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/json_record.hpp
//
// The writer of one JSON log record and its standard members.
//===----------------------------------------------------------------------===//

#pragma once

#include "log_level.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace bk {
namespace log {

//! Writes one JSON object onto a stream, member by member, straight through
struct JsonObjectStream {
	explicit JsonObjectStream(std::ostream &target) : count(0), out(&target) {
	}

	//! Members written so far
	int32_t count;
	//! The stream that receives the object; not owned
	std::ostream *out;

	void Add(const std::string &member, const std::string &value);
	void Add(const std::string &member, const int32_t &value);
	void Add(const std::string &member, const char *const &value);

	//! "pid", "thread", "time" and "log_level"; throws std::invalid_argument for a level outside 0..5
	void AddStandardFields(LogLevel record_level);
	//! The standard members, then whatever the context callback adds
	void AddCommonFields(LogLevel record_level);

private:
	void BeginMember(const std::string &member);
};

//! Called for every record after the standard members
using ContextCallback = std::function<void(JsonObjectStream &)>;

//! Writes text as a JSON string; throws nlohmann's type_error 316 for invalid UTF-8 and then writes nothing
void WriteJsonString(std::ostream &out, const std::string &text);
//! The calling thread's id in unsigned decimal
std::string ThreadIdString();
//! A UTC time such as "2024-05-01T12:34:56.007Z", double quotes included
std::string FormatTimestamp(std::chrono::system_clock::time_point time);
//! The upper-case name of a level value; throws std::invalid_argument "Unknown value for log_level"
const char *LevelName(LogLevel level);

} // namespace log
} // namespace bk
