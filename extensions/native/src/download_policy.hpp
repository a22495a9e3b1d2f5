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

//! The bound on an attempt's connection set-up, TCP connect and TLS handshake alike: the same as its
//! read timeout. The client library's own default (300 s) would let a host that drops packets hold a
//! start-up for about 25 minutes over five attempts.
inline int ConnectionTimeoutSeconds(uint8_t attempt) {
	return ReadTimeoutSeconds(attempt);
}

//! The pause before the next attempt after a transport error: attempt seconds, or 500 ms after a
//! connection set-up that timed out
std::chrono::milliseconds TransportRetryPause(uint8_t attempt, bool connection_timed_out);

//! The pause as logged: whole seconds with "s" from one second up, else milliseconds with "ms"
std::string PauseText(std::chrono::milliseconds pause);

} // namespace bk
