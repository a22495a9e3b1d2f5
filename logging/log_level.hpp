//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/log_level.hpp
//===----------------------------------------------------------------------===//

#pragma once

#include <cstdint>

namespace bk {
namespace log {

//! Log levels; a larger value is more verbose. A sink's level is a ceiling: it takes records of its level and below.
enum class LogLevel : int32_t { NONE = 0, ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

//! Whether a sink (or the registry maximum) at `ceiling` takes a record of `record_level`
inline bool LevelAdmits(LogLevel ceiling, LogLevel record_level) {
	return static_cast<int32_t>(ceiling) >= static_cast<int32_t>(record_level);
}

} // namespace log
} // namespace bk
