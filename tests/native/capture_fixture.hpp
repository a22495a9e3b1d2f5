//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/native/capture_fixture.hpp
//
// What the capture tests share beyond tests/support/registered_capture.hpp: reading a kept
// record's message.
//===----------------------------------------------------------------------===//

#pragma once

#include "support/registered_capture.hpp"
#include "wrapper_log_capture.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace bk {
namespace test {

//! The "message" member of a JSON record
inline std::string MessageOf(const WrapperLogRecord &record) {
	return nlohmann::json::parse(record.text).at("message").get<std::string>();
}

} // namespace test
} // namespace bk
