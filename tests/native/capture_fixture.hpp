//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/native/capture_fixture.hpp
//
// A start-up's capture pair (context and sink) set up as the start-up does it, for tests.
//===----------------------------------------------------------------------===//

#pragma once

#include "logging/log.hpp"
#include "wrapper_log_capture.hpp"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace bk {
namespace testing {

//! A context and its sink at INFO, registered with the logging library; unregistered when destroyed
class RegisteredCapture {
public:
	RegisteredCapture()
	    : context(std::make_shared<WrapperLogContext>()),
	      sink(std::make_shared<WrapperLogSink>(NextName(), log::LogLevel::INFO, context)) {
		context->sink = sink;
		log::AddSink(sink);
		registered = true;
	}
	~RegisteredCapture() {
		Unregister();
	}
	RegisteredCapture(const RegisteredCapture &) = delete;
	RegisteredCapture &operator=(const RegisteredCapture &) = delete;

	//! Removes the sink from the registry (the capture keeps its own reference)
	void Unregister() {
		if (registered) {
			registered = false;
			log::RemoveSink(sink->name);
		}
	}

	//! The start-up's context; make it current to have records kept
	std::shared_ptr<WrapperLogContext> context;
	//! The capture sink, named bk_wrapper_test_<pid>_<n>, at INFO
	std::shared_ptr<WrapperLogSink> sink;

private:
	static std::string NextName() {
		static std::atomic<int> counter {0};
		return "bk_wrapper_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
	}

	bool registered = false;
};

//! The "message" member of a JSON record
inline std::string MessageOf(const WrapperLogRecord &record) {
	return nlohmann::json::parse(record.text).at("message").get<std::string>();
}

} // namespace testing
} // namespace bk
