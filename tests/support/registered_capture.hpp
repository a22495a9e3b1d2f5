//===----------------------------------------------------------------------===//
// Test support: a start-up's capture pair (context and sink) set up as the start-up does it.
//===----------------------------------------------------------------------===//

#pragma once

#include "logging/log.hpp"
#include "recording_sink.hpp"
#include "wrapper_log_capture.hpp"

#include <memory>
#include <string>

namespace bk {
namespace test {

//! A context and its sink at INFO, registered with the logging library; unregistered when destroyed
class RegisteredCapture {
public:
	//! The sink is named <name_prefix>_<pid>_<n>
	explicit RegisteredCapture(const std::string &name_prefix = "bk_wrapper_test")
	    : context(std::make_shared<WrapperLogContext>()),
	      sink(std::make_shared<WrapperLogSink>(UniqueSinkName(name_prefix), log::LogLevel::INFO, context)) {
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
	//! The capture sink, at INFO
	std::shared_ptr<WrapperLogSink> sink;

private:
	bool registered = false;
};

} // namespace test
} // namespace bk
