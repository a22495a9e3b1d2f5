//===----------------------------------------------------------------------===//
// brimbleton logging tests
//
// tests/logging/logging_test_support.hpp
//
// Sinks that record what they receive, a fixture that keeps the process-wide
// registry empty between tests, stream and environment guards, and a way to run
// a test body in a process of its own.
//===----------------------------------------------------------------------===//

#pragma once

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
namespace log {
namespace testing {

//! One call a sink received
struct ReceivedRecord {
	LogLevel level;
	std::string text;
};

//! Keeps every record it is given; an optional hook runs after the record is kept
class RecordingSink : public LogSink {
public:
	RecordingSink(std::string name, LogLevel level) : LogSink(std::move(name), level) {
	}

	void Write(LogLevel record_level, const std::string &record) override {
		{
			std::lock_guard<std::mutex> guard(mutex);
			records.push_back({record_level, record});
		}
		if (on_write) {
			on_write(*this, record_level, record);
		}
	}

	void WriteRaw(LogLevel record_level, const std::string &text) override {
		std::lock_guard<std::mutex> guard(mutex);
		raw_records.push_back({record_level, text});
	}

	std::vector<ReceivedRecord> Records() const {
		std::lock_guard<std::mutex> guard(mutex);
		return records;
	}

	size_t Count() const {
		std::lock_guard<std::mutex> guard(mutex);
		return records.size();
	}

	//! Runs on the writing thread after the record was kept, without the sink's mutex
	std::function<void(RecordingSink &, LogLevel, const std::string &)> on_write;

private:
	mutable std::mutex mutex;
	std::vector<ReceivedRecord> records;
	std::vector<ReceivedRecord> raw_records;
};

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

//! Names of the sinks a registry snapshot holds, in its order
inline std::vector<std::string> SinkNames(const std::vector<std::shared_ptr<LogSink>> &snapshot) {
	std::vector<std::string> names;
	for (auto &sink : snapshot) {
		names.push_back(sink->name);
	}
	return names;
}

//! Every registered sink whose level is NONE or higher (that is, every sink the tests register)
inline std::vector<std::string> RegisteredSinkNames() {
	return SinkNames(SinksAtLevel(LogLevel::NONE));
}

//! Starts and ends every test with an empty registry; removes what the test left registered
class RegistryTest : public ::testing::Test {
protected:
	void SetUp() override {
		ASSERT_EQ(GetMaxLevel(), LogLevel::NONE) << "a previous test left the registry dirty";
		ASSERT_TRUE(RegisteredSinkNames().empty()) << "a previous test left sinks registered";
	}

	void TearDown() override {
		for (auto &name : added_names) {
			try {
				RemoveSink(name);
			} catch (std::runtime_error &) {
				// removed by the test itself
			}
		}
		EXPECT_EQ(GetMaxLevel(), LogLevel::NONE);
		EXPECT_TRUE(RegisteredSinkNames().empty());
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

//! Sets or unsets one environment variable and puts the old state back when destroyed
class EnvVarGuard {
public:
	explicit EnvVarGuard(std::string name_p) : name(std::move(name_p)) {
		auto value = std::getenv(name.c_str());
		had_value = value != nullptr;
		if (had_value) {
			old_value = value;
		}
	}
	EnvVarGuard(std::string name_p, const std::string &value) : EnvVarGuard(std::move(name_p)) {
		Set(value);
	}
	~EnvVarGuard() {
		if (had_value) {
			setenv(name.c_str(), old_value.c_str(), 1);
		} else {
			unsetenv(name.c_str());
		}
	}
	EnvVarGuard(const EnvVarGuard &) = delete;
	EnvVarGuard &operator=(const EnvVarGuard &) = delete;

	void Set(const std::string &value) {
		setenv(name.c_str(), value.c_str(), 1);
	}
	void Unset() {
		unsetenv(name.c_str());
	}

private:
	std::string name;
	bool had_value;
	std::string old_value;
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

} // namespace testing
} // namespace log
} // namespace bk
