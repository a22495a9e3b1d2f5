//===----------------------------------------------------------------------===//
// brimbleton logging tests
//
// tests/logging/logging_test_support.hpp
//
// A fixture that keeps the process-wide registry empty between tests (on the clean-registry
// base and with the recording sinks of tests/support), stream and environment guards, and a way to
// run a test body in a process of its own.
//===----------------------------------------------------------------------===//

#pragma once

#include "support/clean_registry.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bk {
namespace test {

using namespace bk::log;

//! The what() of the exception of type E that fn throws; a test failure when it throws nothing
template <class E, class F>
std::string ThrownMessage(F &&fn) {
	try {
		fn();
	} catch (E &ex) {
		return ex.what();
	}
	ADD_FAILURE() << "no exception was thrown";
	return std::string();
}

//! Starts and ends every test with an empty registry; removes what the test left registered
class RegistryTest : public CleanRegistryTest {
protected:
	void TearDown() override {
		for (auto &name : added_names) {
			try {
				RemoveSink(name);
			} catch (std::runtime_error &) {
				// removed by the test itself
			}
		}
		CleanRegistryTest::TearDown();
	}

	//! Makes a recording sink and registers it; TearDown removes it if the test does not
	std::shared_ptr<RecordingSink> Register(const std::string &name, LogLevel level) {
		auto sink = std::make_shared<RecordingSink>(name, level);
		AddSink(sink);
		added_names.push_back(name);
		return sink;
	}

	//! Registers a sink made by the test; TearDown removes it if the test does not
	void Register(const std::shared_ptr<LogSink> &sink) {
		AddSink(sink);
		added_names.push_back(sink->name);
	}

	std::vector<std::string> added_names;
};

//! Sends std::cout and std::cerr into strings while it lives
class StreamCapture {
public:
	StreamCapture() : saved_out(std::cout.rdbuf(out.rdbuf())), saved_err(std::cerr.rdbuf(err.rdbuf())) {
	}
	~StreamCapture() {
		std::cout.rdbuf(saved_out);
		std::cerr.rdbuf(saved_err);
	}
	StreamCapture(const StreamCapture &) = delete;
	StreamCapture &operator=(const StreamCapture &) = delete;

	std::string Out() const {
		return out.str();
	}
	std::string Err() const {
		return err.str();
	}
	void Clear() {
		out.str(std::string());
		err.str(std::string());
	}

private:
	std::ostringstream out;
	std::ostringstream err;
	std::streambuf *saved_out;
	std::streambuf *saved_err;
};

//! Sets or unsets one environment variable; puts every variable it changed back when destroyed
class EnvVarGuard {
public:
	explicit EnvVarGuard(std::string name_p) : name(std::move(name_p)) {
	}
	EnvVarGuard(std::string name_p, const std::string &value) : EnvVarGuard(std::move(name_p)) {
		Set(value);
	}

	void Set(const std::string &value) {
		env.Set(name, value);
	}
	void Unset() {
		env.Unset(name);
	}

private:
	std::string name;
	bk::test::ScopedEnv env;
};

//! The variables of the console sink, under both names, cleared for a test and restored after it
class ConsoleEnvironment {
public:
	ConsoleEnvironment()
	    : level("brimbleton_logging"), level_upper("BRIMBLETON_LOGGING"), format("brimbleton_logging_format"),
	      format_upper("BRIMBLETON_LOGGING_FORMAT") {
		level.Unset();
		level_upper.Unset();
		format.Unset();
		format_upper.Unset();
	}

	EnvVarGuard level;
	EnvVarGuard level_upper;
	EnvVarGuard format;
	EnvVarGuard format_upper;
};

//! Runs body in a forked child process, which starts from this process's state and whose changes
//! (Initialize, the registry, the environment) die with it. Failures inside the child are printed by
//! the child and make it exit non-zero, which fails the calling test.
inline void RunInChildProcess(const std::function<void()> &body) {
	std::cout.flush();
	std::cerr.flush();
	std::fflush(nullptr);
	pid_t child = fork();
	ASSERT_NE(child, -1) << "fork failed";
	if (child == 0) {
		int exit_code = 0;
		try {
			body();
			exit_code = ::testing::Test::HasFailure() ? 1 : 0;
		} catch (std::exception &ex) {
			std::fprintf(stdout, "child process: unexpected exception: %s\n", ex.what());
			exit_code = 2;
		} catch (...) {
			std::fprintf(stdout, "child process: unexpected exception of unknown type\n");
			exit_code = 2;
		}
		std::cout.flush();
		std::cerr.flush();
		std::fflush(nullptr);
		_exit(exit_code);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << "the child process did not exit normally (status " << status << ")";
	int child_exit_code = WEXITSTATUS(status);
	EXPECT_EQ(child_exit_code, 0) << "the child process reported failures (printed above)";
}

} // namespace test
} // namespace bk
