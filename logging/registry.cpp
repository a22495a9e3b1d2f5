#include "registry_state.hpp"

#include <algorithm>
#include <stdexcept>

namespace bk {
namespace log {
namespace detail {

// Defined in one place, in this order: they are built at load in this order and
// destroyed at unload in the reverse one (callback, sinks, then the lock).
std::recursive_mutex registry_mutex;
std::atomic<int32_t> max_level {static_cast<int32_t>(LogLevel::NONE)};
bool initialized = false;
static std::vector<std::shared_ptr<LogSink>> sinks;
ContextCallback context_callback = [](JsonObjectStream &) {};

} // namespace detail

using detail::max_level;
using detail::registry_mutex;
using detail::sinks;

LogSink::LogSink(std::string name_p, LogLevel level_p) : name(std::move(name_p)), level(static_cast<int32_t>(level_p)) {
}

LogSink::~LogSink() = default;

void LogSink::SetLevel(LogLevel new_level) {
	level.store(static_cast<int32_t>(new_level));
}

void AddSink(const std::shared_ptr<LogSink> &sink) {
	if (!sink) {
		throw std::invalid_argument("cannot add an empty sink");
	}
	std::lock_guard<std::recursive_mutex> lock(registry_mutex);
	for (auto &registered : sinks) {
		if (registered->name == sink->name) {
			throw std::runtime_error("a sink named '" + sink->name + "' is already added");
		}
	}
	auto sink_level = sink->level.load();
	if (sink_level > max_level.load()) {
		max_level.store(sink_level);
	}
	sinks.push_back(sink);
}

void RemoveSink(const std::string &name) {
	std::shared_ptr<LogSink> removed;
	{
		std::lock_guard<std::recursive_mutex> lock(registry_mutex);
		auto found = sinks.end();
		int32_t remaining_max = static_cast<int32_t>(LogLevel::NONE);
		for (auto it = sinks.begin(); it != sinks.end(); ++it) {
			if (found == sinks.end() && (*it)->name == name) {
				found = it;
				continue;
			}
			remaining_max = std::max(remaining_max, (*it)->level.load());
		}
		if (found == sinks.end()) {
			throw std::runtime_error("no sink named '" + name + "' found");
		}
		max_level.store(remaining_max);
		removed = *found;
		sinks.erase(found);
	}
	// `removed` may be the last owner: the sink is destroyed here, outside the lock.
}

std::vector<std::shared_ptr<LogSink>> SinksAtLevel(const LogLevel &record_level) {
	std::vector<std::shared_ptr<LogSink>> result;
	if (max_level.load() < static_cast<int32_t>(record_level)) {
		return result;
	}
	std::lock_guard<std::recursive_mutex> lock(registry_mutex);
	if (!sinks.empty()) {
		result.reserve(sinks.size());
	}
	for (auto &sink : sinks) {
		if (sink->level.load() >= static_cast<int32_t>(record_level)) {
			result.push_back(sink);
		}
	}
	return result;
}

void Emit(const LogLevel &record_level, const std::string &record) {
	// Sinks are called outside the registry lock: they may log or (un)register sinks themselves.
	auto snapshot = SinksAtLevel(record_level);
	for (auto &sink : snapshot) {
		sink->Write(record_level, record);
	}
}

} // namespace log
} // namespace bk
