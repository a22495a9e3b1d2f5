/*
 * Keeps each thread's current log context. A guard swaps one in and puts the saved one back when
 * it is destroyed, so guards nest.
 */
#include "log_context.hpp"

namespace bk {
namespace log {

thread_local std::shared_ptr<LogContext> current_log_context;

LogContext::~LogContext() = default;

CurrentContextGuard::CurrentContextGuard(std::shared_ptr<LogContext> context) : saved(current_log_context) {
	current_log_context = std::move(context);
}

CurrentContextGuard::~CurrentContextGuard() {
	current_log_context = std::move(saved);
}

} // namespace log
} // namespace bk
