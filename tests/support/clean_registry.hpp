//===----------------------------------------------------------------------===//
// Test support: a fixture base that starts and ends every test with a clean logging registry.
//===----------------------------------------------------------------------===//

#pragma once

#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bk {
namespace test {

//! Names of the sinks a registry snapshot holds, in its order
inline std::vector<std::string> SinkNames(const std::vector<std::shared_ptr<log::LogSink>> &snapshot) {
	std::vector<std::string> names;
	for (auto &sink : snapshot) {
		names.push_back(sink->name);
	}
	return names;
}

//! Every registered sink whose level is NONE or higher (that is, every registered sink)
inline std::vector<std::string> RegisteredSinkNames() {
	return SinkNames(log::SinksAtLevel(log::LogLevel::NONE));
}

//! Starts every test with no sink registered and no current log context, and checks that the
//! test leaves it so. A fixture that holds what may keep a sink or a context (a database with a
//! start-up's state, say) lets go of it in its TearDown before it calls this one's.
class CleanRegistryTest : public ::testing::Test {
protected:
	void SetUp() override {
		ASSERT_EQ(log::GetMaxLevel(), log::LogLevel::NONE) << "a sink of another test is still registered";
		ASSERT_EQ(RegisteredSinkNames(), std::vector<std::string>()) << "a previous test left sinks registered";
		ASSERT_EQ(log::current_log_context, nullptr) << "a previous test left a current log context";
	}
	void TearDown() override {
		EXPECT_EQ(log::GetMaxLevel(), log::LogLevel::NONE) << "the test left a sink registered";
		EXPECT_EQ(RegisteredSinkNames(), std::vector<std::string>()) << "the test left sinks registered";
		EXPECT_EQ(log::current_log_context, nullptr) << "the test left a current log context";
	}
};

} // namespace test
} // namespace bk
