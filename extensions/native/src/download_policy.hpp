//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/download_policy.hpp
//
// The retry schedule of downloads: read timeouts and pauses per attempt.
//===----------------------------------------------------------------------===//

#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bk {

//! Attempts per URL; the fifth failure is final
constexpr uint8_t MAX_DOWNLOAD_ATTEMPTS = 5;

//! The read timeout of an attempt: attempt x 5 seconds
inline int ReadTimeoutSeconds(uint8_t attempt) {
	return static_cast<int>(attempt) * 5;
}

//! The pause before the next attempt after a transport error: attempt seconds, or 500 ms after a
//! connection set-up that timed out
std::chrono::milliseconds TransportRetryPause(uint8_t attempt, bool connection_timed_out);

//! The pause as logged: whole seconds with "s" from one second up, else milliseconds with "ms"
std::string PauseText(std::chrono::milliseconds pause);

} // namespace bk
