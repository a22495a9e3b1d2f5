// Environment lookups: the name as written first, then its upper-case form; nothing cached.

#include "logging/env.hpp"
#include "logging_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace bk {
namespace test {

using namespace bk::log;

namespace {

// Three guards for one name in lower, upper and mixed case. All are unset at construction, so each
// test starts with none of them set.
class EnvTest : public ::testing::Test {
protected:
	EnvTest() : lower("bk_env_test_flag"), upper("BK_ENV_TEST_FLAG"), mixed("Bk_Env_Test_Flag") {
		lower.Unset();
		upper.Unset();
		mixed.Unset();
	}

	// Also clears the logging variables, so names the tests look up do not pick up the process's
	// own settings.
	ConsoleEnvironment console; // brimbleton_logging and BRIMBLETON_LOGGING, cleared
	EnvVarGuard lower;
	EnvVarGuard upper;
	EnvVarGuard mixed;
};

// Turns GetEnv's pointer into an optional so that EXPECT_EQ compares text, not pointers; nullptr
// becomes nullopt.
std::optional<std::string> Lookup(const char *name) {
	auto value = bk::GetEnv(name);
	return value ? std::optional<std::string>(value) : std::nullopt;
}

// An empty name is never found, so the defaulting functions return their defaults.
TEST_F(EnvTest, EmptyNameIsNeverFound) {
	EXPECT_EQ(bk::GetEnv(""), nullptr);
	EXPECT_EQ(bk::GetEnvOrDefault("", "fallback"), "fallback");
	EXPECT_TRUE(bk::GetEnvBool("", true));
	EXPECT_FALSE(bk::GetEnvBool("", false));
}

TEST_F(EnvTest, AbsentUnderBothNames) {
	EXPECT_EQ(bk::GetEnv("brimbleton_logging"), nullptr);
	EXPECT_EQ(bk::GetEnvOrDefault("brimbleton_logging", "none"), "none");
}

TEST_F(EnvTest, NameAsWrittenWins) {
	console.level.Set("debug");
	console.level_upper.Set("trace");
	EXPECT_EQ(Lookup("brimbleton_logging"), "debug");
	EXPECT_EQ(bk::GetEnvOrDefault("brimbleton_logging", "none"), "debug");
	// Each name still finds its own variable; the fallback applies only when the name as written
	// is absent.
	EXPECT_EQ(Lookup("BRIMBLETON_LOGGING"), "trace");
	// The value is the environment's own text, not a copy.
	EXPECT_EQ(bk::GetEnv("brimbleton_logging"), std::getenv("brimbleton_logging"));
}

TEST_F(EnvTest, SetButEmptyIsFoundAndNotReplacedByTheDefault) {
	// A value that is set but empty counts as found. GetEnv returns "" rather than trying the
	// upper-case "trace", and the default is not used.
	console.level.Set("");
	console.level_upper.Set("trace");
	auto value = bk::GetEnv("brimbleton_logging");
	ASSERT_NE(value, nullptr);
	EXPECT_STREQ(value, "");
	EXPECT_EQ(bk::GetEnvOrDefault("brimbleton_logging", "none"), "");
}

TEST_F(EnvTest, OnlyTheUpperCaseFormIsTriedSecond) {
	// Only the upper-case form is set. The lower-case and mixed-case names both fall back to it
	// and get its text.
	console.level_upper.Set("trace");
	EXPECT_EQ(Lookup("brimbleton_logging"), "trace");
	EXPECT_EQ(Lookup("Brimbleton_Logging"), "trace");
	EXPECT_EQ(bk::GetEnv("brimbleton_logging"), std::getenv("BRIMBLETON_LOGGING"));

	// A mixed-case name never finds the lower-case variable.
	console.level_upper.Unset();
	console.level.Set("debug");
	EXPECT_EQ(Lookup("Brimbleton_Logging"), std::nullopt);
	EXPECT_EQ(bk::GetEnvOrDefault("Brimbleton_Logging", "none"), "none");

	// Nor does an upper-case name find its lower-case form.
	EXPECT_EQ(Lookup("BRIMBLETON_LOGGING"), std::nullopt);
}

TEST_F(EnvTest, NothingIsCached) {
	// Each call reads the environment anew, so every Set and Unset shows up in the next lookup,
	// including the fallback to the upper-case name.
	EXPECT_EQ(bk::GetEnvOrDefault("bk_env_test_flag", "fallback"), "fallback");
	lower.Set("first");
	EXPECT_EQ(bk::GetEnvOrDefault("bk_env_test_flag", "fallback"), "first");
	lower.Set("second");
	EXPECT_EQ(bk::GetEnvOrDefault("bk_env_test_flag", "fallback"), "second");
	lower.Unset();
	upper.Set("third");
	EXPECT_EQ(bk::GetEnvOrDefault("bk_env_test_flag", "fallback"), "third");
	upper.Unset();
	EXPECT_EQ(bk::GetEnvOrDefault("bk_env_test_flag", "fallback"), "fallback");
	EXPECT_FALSE(bk::GetEnvBool("bk_env_test_flag", false));
	lower.Set("1");
	EXPECT_TRUE(bk::GetEnvBool("bk_env_test_flag", false));
}

// Only "1" and "true", in any letter case, give true. Any other non-empty value gives false even
// when the default is true.
TEST_F(EnvTest, BoolIsTrueOnlyForOneOrTrue) {
	struct Case {
		const char *value;
		bool result;
	};
	const Case cases[] = {{"1", true},      {"true", true},  {"TRUE", true},   {"True", true},  {"tRuE", true},
	                      {"0", false},     {"false", false}, {"yes", false},  {"on", false},   {"2", false},
	                      {" 1", false},    {"true ", false}, {"01", false},   {"1.0", false}, {"t", false}};
	for (auto &c : cases) {
		for (bool default_value : {false, true}) {
			SCOPED_TRACE(std::string("[") + c.value + "] default " + (default_value ? "true" : "false"));
			lower.Set(c.value);
			EXPECT_EQ(bk::GetEnvBool("bk_env_test_flag", default_value), c.result);
		}
	}
	// The value is found as GetEnv finds it (OnlyTheUpperCaseFormIsTriedSecond): one on and one off
	// through the upper-case name alone.
	lower.Unset();
	for (auto &c : {Case {"True", true}, Case {"yes", false}}) {
		for (bool default_value : {false, true}) {
			SCOPED_TRACE(std::string("upper-case name [") + c.value + "] default " + (default_value ? "true" : "false"));
			upper.Set(c.value);
			EXPECT_EQ(bk::GetEnvBool("bk_env_test_flag", default_value), c.result);
		}
	}
}

// The default applies when the value is absent or empty, and an empty value under the name as
// written also hides the upper-case "0".
TEST_F(EnvTest, BoolGivesTheDefaultWhenAbsentOrEmpty) {
	for (bool default_value : {false, true}) {
		SCOPED_TRACE(default_value);
		EXPECT_EQ(bk::GetEnvBool("bk_env_test_flag", default_value), default_value);
		lower.Set("");
		EXPECT_EQ(bk::GetEnvBool("bk_env_test_flag", default_value), default_value);
		// Empty under the name as written hides a value under the upper-case name.
		upper.Set("0");
		EXPECT_EQ(bk::GetEnvBool("bk_env_test_flag", default_value), default_value);
		lower.Unset();
		upper.Unset();
	}
}

} // namespace
} // namespace test
} // namespace bk
