//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/wrapper_log_capture.hpp
//
// In-memory capture of the records a start-up emits on its own thread.
//===----------------------------------------------------------------------===//

#pragma once

#include "logging/log.hpp"
#include "wrapper_state.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bk {

class WrapperLogContext;

//! Keeps every record written on a thread whose current_log_context is its own context
class WrapperLogSink : public log::LogSink {
public:
	WrapperLogSink(std::string name, log::LogLevel level, std::shared_ptr<WrapperLogContext> context);
	~WrapperLogSink() override;

	void Write(log::LogLevel record_level, const std::string &record) override;
	void WriteRaw(log::LogLevel record_level, const std::string &text) override;

	//! The context whose records this sink keeps
	const std::shared_ptr<WrapperLogContext> context;
	//! Guards records
	std::mutex mutex;
	//! The kept records, in arrival order
	std::vector<WrapperLogRecord> records;

private:
	void Keep(log::LogLevel record_level, const std::string &text, bool raw);
};

//! The start-up's log context; gives a copy of the records its sink keeps while the sink exists
class WrapperLogContext : public log::LogContext {
public:
	WrapperLogContext() = default;
	~WrapperLogContext() override;

	void SetCallback(log::ContextCallback callback) override;
	bool HasCallback() override;

	//! A copy of the kept records; empty once the sink is gone
	std::vector<WrapperLogRecord> GetLogRecords();

	//! The sink that keeps this context's records; weak, so that the two do not keep each other alive
	std::weak_ptr<WrapperLogSink> sink;
};

} // namespace bk
