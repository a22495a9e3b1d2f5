//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/sigpipe_guard.hpp
//===----------------------------------------------------------------------===//

#pragma once

#include <csignal>

namespace bk {

//! Keeps SIGPIPE from the calling thread while it lives: a peer that closes the connection
//! while TLS writes to it must fail the request, never kill the user's process. A SIGPIPE
//! raised meanwhile is consumed before the thread's signal mask is restored.
class SigpipeGuard {
public:
	SigpipeGuard();
	~SigpipeGuard();
	SigpipeGuard(const SigpipeGuard &) = delete;
	SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
	sigset_t previous_mask;
	bool blocked;
	bool was_pending;
};

} // namespace bk
