#include "sigpipe_guard.hpp"

#include <pthread.h>
#include <time.h>

namespace bk {

namespace {

sigset_t SigpipeSet() {
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	return set;
}

bool SigpipePending() {
	sigset_t pending;
	sigemptyset(&pending);
	return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

SigpipeGuard::SigpipeGuard() : blocked(false), was_pending(SigpipePending()) {
	auto set = SigpipeSet();
	blocked = pthread_sigmask(SIG_BLOCK, &set, &previous_mask) == 0;
}

SigpipeGuard::~SigpipeGuard() {
	if (!blocked) {
		return;
	}
	// Consume only a SIGPIPE that arose while we blocked it; one that was pending before is not ours.
	if (!was_pending && SigpipePending()) {
		auto set = SigpipeSet();
		timespec no_wait {0, 0};
		sigtimedwait(&set, nullptr, &no_wait);
	}
	pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

} // namespace bk
