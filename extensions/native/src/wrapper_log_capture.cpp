/*
 * Captures one start-up's log records. The sink keeps each record, whether formatted or raw, only
 * while its context is the thread's current one. The context reads them back through a weak
 * pointer to the sink, under the sink's mutex.
 */
#include "wrapper_log_capture.hpp"

namespace bk {

WrapperLogSink::WrapperLogSink(std::string name, log::LogLevel level, std::shared_ptr<WrapperLogContext> context_p)
    : log::LogSink(std::move(name), level), context(std::move(context_p)) {
}

WrapperLogSink::~WrapperLogSink() = default;

void WrapperLogSink::Write(log::LogLevel record_level, const std::string &record) {
	Keep(record_level, record, false);
}

void WrapperLogSink::WriteRaw(log::LogLevel record_level, const std::string &text) {
	Keep(record_level, text, true);
}

void WrapperLogSink::Keep(log::LogLevel record_level, const std::string &text, bool raw) {
	// Only the loading thread, while our context is current there, gets past this test;
	// other threads' records are dropped without touching the lock.
	if (log::current_log_context.get() != context.get()) {
		return;
	}
	WrapperLogRecord kept {static_cast<int32_t>(record_level), text, raw};
	std::lock_guard<std::mutex> lock(mutex);
	records.push_back(std::move(kept));
}

WrapperLogContext::~WrapperLogContext() = default;

// Callbacks are ignored, and HasCallback always reports that there are none.
void WrapperLogContext::SetCallback(log::ContextCallback) {
}

bool WrapperLogContext::HasCallback() {
	return false;
}

std::vector<WrapperLogRecord> WrapperLogContext::GetLogRecords() {
	auto owner = sink.lock();
	// Once the sink has been destroyed, its records are gone with it and an empty list is
	// returned.
	if (!owner) {
		return {};
	}
	std::lock_guard<std::mutex> lock(owner->mutex);
	std::vector<WrapperLogRecord> copy;
	copy.reserve(owner->records.size());
	// Copying under the lock lets a reader take the records while the start-up thread may still be
	// appending to them.
	copy.insert(copy.end(), owner->records.begin(), owner->records.end());
	return copy;
}

} // namespace bk
