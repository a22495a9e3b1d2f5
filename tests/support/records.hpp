//===----------------------------------------------------------------------===//
// Test support: the JSON log records a recording sink received, parsed.
//===----------------------------------------------------------------------===//

#pragma once

#include "recording_sink.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace bk {
namespace test {

//! One record as a sink received it, its JSON parsed; a member that is missing or not a string throws
struct ParsedRecord {
	log::LogLevel level;
	std::string text;
	nlohmann::json json;

	//! The "message" member
	std::string Message() const {
		return json.at("message").get<std::string>();
	}
	//! The "loc.function" member
	std::string Function() const {
		return json.at("loc.function").get<std::string>();
	}
	//! The "loc.filename" member
	std::string FileName() const {
		return json.at("loc.filename").get<std::string>();
	}
};

//! The records parsed, in order; a text that is not JSON throws, and so does a raw text. Given a sink's
//! Received(), a raw text among its records fails the test; given its Records(), raw texts are left out.
inline std::vector<ParsedRecord> ParseRecords(const std::vector<ReceivedRecord> &received) {
	std::vector<ParsedRecord> parsed;
	for (auto &entry : received) {
		if (entry.raw) {
			throw std::runtime_error("a raw text where a JSON record was expected: " + entry.text);
		}
		parsed.push_back(ParsedRecord {entry.level, entry.text, nlohmann::json::parse(entry.text)});
	}
	return parsed;
}

//! Checks the members every record of the bootstrap carries: written in wrapper_init.cpp, and a
//! "log_level" that names its level (the bootstrap writes INFO and ERROR)
inline void ExpectWrittenByTheBootstrap(const ParsedRecord &record) {
	EXPECT_TRUE(EndsWith(record.FileName(), "extensions/native/src/wrapper_init.cpp")) << record.text;
	EXPECT_EQ(record.json.at("log_level"), record.level == log::LogLevel::ERROR ? "ERROR" : "INFO") << record.text;
}

} // namespace test
} // namespace bk
