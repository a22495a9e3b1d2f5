//===----------------------------------------------------------------------===//
// Test support: the state of SIGPIPE in this process and thread.
//===----------------------------------------------------------------------===//

#pragma once

#include <csignal>
#include <pthread.h>

namespace bk {
namespace test {

//! Whether SIGPIPE still has its default action: a write to a vanished peer would end this process
inline bool SigpipeKillsThisProcess() {
	struct sigaction current {};
	sigaction(SIGPIPE, nullptr, &current);
	return current.sa_handler == SIG_DFL;
}

//! Whether SIGPIPE is blocked in the calling thread
inline bool SigpipeBlockedInThisThread() {
	sigset_t mask;
	sigemptyset(&mask);
	pthread_sigmask(SIG_BLOCK, nullptr, &mask);
	return sigismember(&mask, SIGPIPE) == 1;
}

//! Whether a SIGPIPE is pending for the calling thread or the process
inline bool SigpipePending() {
	sigset_t pending;
	sigemptyset(&pending);
	return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace test
} // namespace bk
