//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/wrapper_extension_state.hpp
//
// The bootstrap's side of the state: its implementation and its registration.
//===----------------------------------------------------------------------===//

#pragma once

#include "wrapper_log_capture.hpp"
#include "wrapper_state.hpp"

#include <memory>
#include <string>

namespace bk {

//! The state behind "__brimbleton_wrapper__": the start-up's log context and the version answer
class ActualWrapperExtensionState : public WrapperExtensionState {
public:
	explicit ActualWrapperExtensionState(std::shared_ptr<WrapperLogContext> context);
	~ActualWrapperExtensionState() override;

	std::vector<WrapperLogRecord> GetLogRecords() override;
	const std::string &GetVersionResponse() override;

	//! The start-up's log context; never empty
	const std::shared_ptr<WrapperLogContext> context;
	//! The body of the version request's answer; set once by the start-up
	std::string version_response;
};

//! Registers a plain storage extension (no attach, no transaction manager) under
//! "__brimbleton_wrapper__", replacing an entry of that name in any letter case.
//! Its info owns a new state holding the context; the configuration owns all of it.
ActualWrapperExtensionState &RegisterWrapperStorageExtension(duckdb::DBConfig &config,
                                                             std::shared_ptr<WrapperLogContext> context);

} // namespace bk
