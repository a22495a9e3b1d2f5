//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/wrapper_state.hpp
//
// What the bootstrap hands to the implementation extension, and how to reach it.
//
// The bootstrap registers a storage extension named "__brimbleton_wrapper__" in the
// database configuration; its storage_info is a WrapperStorageExtensionInfo that owns
// the WrapperExtensionState. The implementation extension, a separately built library,
// reads the state through this header. Everything here is a layout contract between
// the two files: field order, types and virtual slot order change on both sides or not
// at all, and both sides are built against DuckDB v1.4.1 with the same compiler and
// standard library.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb/main/config.hpp"
#include "duckdb/storage/storage_extension.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bk {

//! Name of the placeholder storage extension that carries the state
constexpr const char *WRAPPER_STORAGE_EXTENSION_NAME = "__brimbleton_wrapper__";

//! One log record captured during the start-up
struct WrapperLogRecord {
	//! The level it was written with (bk::log::LogLevel value: 1 ERROR ... 3 INFO)
	int32_t level;
	//! The JSON record, or the text given to WriteRaw
	std::string text;
	//! Whether it came through WriteRaw
	bool raw;
};

//! The bootstrap's state as the implementation extension sees it
class WrapperExtensionState {
public:
	virtual ~WrapperExtensionState() = default;
	//! A copy of the records captured so far; empty once the start-up has ended
	virtual std::vector<WrapperLogRecord> GetLogRecords() = 0;
	//! The body of the version request's answer; empty when the version came from the environment
	virtual const std::string &GetVersionResponse() = 0;
};

//! The storage_info of "__brimbleton_wrapper__": owns the state
struct WrapperStorageExtensionInfo : public duckdb::StorageExtensionInfo {
	explicit WrapperStorageExtensionInfo(std::unique_ptr<WrapperExtensionState> state_p) : state(std::move(state_p)) {
	}
	~WrapperStorageExtensionInfo() override = default;

	std::unique_ptr<WrapperExtensionState> state;
};

//! The reader's side: the state registered in this configuration, or null when there is none
inline WrapperExtensionState *FindWrapperExtensionState(duckdb::DBConfig &config) {
	auto entry = config.storage_extensions.find(WRAPPER_STORAGE_EXTENSION_NAME);
	if (entry == config.storage_extensions.end() || !entry->second || !entry->second->storage_info) {
		return nullptr;
	}
	auto &info = static_cast<WrapperStorageExtensionInfo &>(*entry->second->storage_info);
	return info.state.get();
}

} // namespace bk
