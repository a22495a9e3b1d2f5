//===----------------------------------------------------------------------===//
// Test support: a log sink that keeps everything it is given, and its registration.
//===----------------------------------------------------------------------===//

#pragma once

#include "logging/log.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bk {
namespace test {

//! One call a sink received: a record (Write) or a text handed over already formatted (WriteRaw)
struct ReceivedRecord {
	log::LogLevel level;
	std::string text;
	bool raw = false;
};

//! Keeps every record and raw text it is given, in order; an optional hook runs after a record is kept
class RecordingSink : public log::LogSink {
public:
	RecordingSink(std::string name, log::LogLevel level) : LogSink(std::move(name), level) {
	}

	void Write(log::LogLevel record_level, const std::string &record) override {
		{
			std::lock_guard<std::mutex> guard(mutex);
			received.push_back({record_level, record, false});
		}
		if (on_write) {
			on_write(*this, record_level, record);
		}
	}

	void WriteRaw(log::LogLevel record_level, const std::string &text) override {
		std::lock_guard<std::mutex> guard(mutex);
		received.push_back({record_level, text, true});
	}

	//! Every call so far, records and raw texts, in the order they came
	std::vector<ReceivedRecord> Received() const {
		std::lock_guard<std::mutex> guard(mutex);
		return received;
	}

	//! The records so far (Write), in order; raw texts left out
	std::vector<ReceivedRecord> Records() const {
		std::lock_guard<std::mutex> guard(mutex);
		std::vector<ReceivedRecord> records;
		for (auto &entry : received) {
			if (!entry.raw) {
				records.push_back(entry);
			}
		}
		return records;
	}

	//! The texts handed over already formatted (WriteRaw), in order
	std::vector<std::string> RawTexts() const {
		std::lock_guard<std::mutex> guard(mutex);
		std::vector<std::string> texts;
		for (auto &entry : received) {
			if (entry.raw) {
				texts.push_back(entry.text);
			}
		}
		return texts;
	}

	//! How many records (not raw texts) it was given
	size_t Count() const {
		std::lock_guard<std::mutex> guard(mutex);
		size_t count = 0;
		for (auto &entry : received) {
			count += entry.raw ? 0 : 1;
		}
		return count;
	}

	//! Runs on the writing thread after the record was kept, without the sink's mutex
	std::function<void(RecordingSink &, log::LogLevel, const std::string &)> on_write;

private:
	mutable std::mutex mutex;
	std::vector<ReceivedRecord> received;
};

//! A sink name no other sink of this process or of a parallel test process has: <prefix>_<pid>_<n>
inline std::string UniqueSinkName(const std::string &prefix) {
	static std::atomic<int> counter {0};
	return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

//! A RecordingSink with a unique name, registered with the process-wide registry while this lives
class ScopedRecordingSink {
public:
	explicit ScopedRecordingSink(const std::string &name_prefix, log::LogLevel level = log::LogLevel::INFO)
	    : sink(std::make_shared<RecordingSink>(UniqueSinkName(name_prefix), level)) {
		log::AddSink(sink);
	}
	~ScopedRecordingSink() {
		log::RemoveSink(sink->name);
	}
	ScopedRecordingSink(const ScopedRecordingSink &) = delete;
	ScopedRecordingSink &operator=(const ScopedRecordingSink &) = delete;

	RecordingSink *operator->() const {
		return sink.get();
	}
	RecordingSink &operator*() const {
		return *sink;
	}

private:
	std::shared_ptr<RecordingSink> sink;
};

} // namespace test
} // namespace bk
