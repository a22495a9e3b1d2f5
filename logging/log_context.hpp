//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/log_context.hpp
//
// Per-thread log contexts.
//===----------------------------------------------------------------------===//

#pragma once

#include "json_record.hpp"

#include <memory>

namespace bk {
namespace log {

//! Polymorphic base of log contexts
class LogContext {
public:
	virtual ~LogContext();
	virtual void SetCallback(ContextCallback callback) = 0;
	virtual bool HasCallback() = 0;
};

//! The calling thread's current log context; empty at thread start
extern thread_local std::shared_ptr<LogContext> current_log_context;

//! Installs a context as the thread's current one and puts the previous one back when destroyed
class CurrentContextGuard {
public:
	explicit CurrentContextGuard(std::shared_ptr<LogContext> context);
	~CurrentContextGuard();
	CurrentContextGuard(const CurrentContextGuard &) = delete;
	CurrentContextGuard &operator=(const CurrentContextGuard &) = delete;

	//! The context that was current before
	std::shared_ptr<LogContext> saved;
};

} // namespace log
} // namespace bk
