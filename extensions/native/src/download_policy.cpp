/*
 * Turns an attempt number into the pause before the next download attempt, and formats pauses for
 * the log.
 */
#include "download_policy.hpp"

namespace bk {

std::chrono::milliseconds TransportRetryPause(uint8_t attempt, bool connection_timed_out) {
	if (connection_timed_out) {
		return std::chrono::milliseconds(500);
	}
	return std::chrono::milliseconds(static_cast<int64_t>(attempt) * 1000);
}

std::string PauseText(std::chrono::milliseconds pause) {
	if (pause >= std::chrono::seconds(1)) {
		// Truncates to whole seconds: 1500 ms logs as "1s".
		return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + "s";
	}
	return std::to_string(pause.count()) + "ms";
}

} // namespace bk
