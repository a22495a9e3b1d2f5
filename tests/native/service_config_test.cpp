// Where the service host and the access token come from: configuration options, the
// database path and the environment, in that order.

#include "service_config.hpp"

#include "support/scoped_env.hpp"
#include "duckdb/main/config.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

// Each row gives a path, whether find_host_in_database_path should report a host, and the host it
// should then write into its output argument.
struct HostInPathCase {
	const char *name;
	std::string path;
	bool found;
	std::string host;
};

// GoogleTest uses PrintTo to show a parameter in failure messages; printing only the case name
// keeps those messages short.
void PrintTo(const HostInPathCase &param, std::ostream *out) {
	*out << param.name;
}

// The marker "host=" is matched case sensitively anywhere in the path, even inside a longer name
// such as "apihost=" and even before any "?". The value runs to the next "&" or to the end of the
// path, and percent escapes are not decoded. An empty value still counts as found.
const HostInPathCase host_in_path_cases[] = {
    {"query_parameter_then_more", "my_db?host=api.local:8443&token=t", true, "api.local:8443"},
    {"only_parameter", "my_db?host=api.local", true, "api.local"},
    {"before_the_query", "host=api.local/my_db?token=t", true, "api.local/my_db?token=t"},
    {"end_of_a_longer_name", "my_db?apihost=other.local&x=1", true, "other.local"},
    {"first_occurrence_wins", "my_db?host=a&host=b", true, "a"},
    {"ends_in_marker", "my_db?host=", true, ""},
    {"percent_escape_kept_raw", "my_db?host=a%2Eb", true, "a%2Eb"},
    {"marker_is_case_sensitive", "my_db?HOST=api.local", false, ""},
    {"no_marker", "my_db?token=t", false, ""},
    {"empty_path", "", false, ""},
};

class HostInPathTest : public ::testing::TestWithParam<HostInPathCase> {};

TEST_P(HostInPathTest, TakesTheTextAfterTheFirstMarkerUpToTheNextAmpersand) {
	auto &param = GetParam();
	// Seeding the output with "unchanged" checks that a failed lookup leaves the caller's string
	// untouched.
	std::string host = "unchanged";
	EXPECT_EQ(bk::find_host_in_database_path(param.path, host), param.found);
	EXPECT_EQ(host, param.found ? param.host : "unchanged");
}

// The lambda names each instantiation after its case, so every case name must be a unique, valid
// test-name identifier.
INSTANTIATE_TEST_SUITE_P(Paths, HostInPathTest, ::testing::ValuesIn(host_in_path_cases),
                         [](const ::testing::TestParamInfo<HostInPathCase> &info) { return info.param.name; });

// Each row pairs a database path with the token get_token_from_database_path should return; an
// empty string means no token was found.
struct TokenInPathCase {
	const char *name;
	std::string path;
	std::string token;
};

void PrintTo(const TokenInPathCase &param, std::ostream *out) {
	*out << param.name;
}

// Only the text after the last "?" is searched, or the whole path when there is no "?". A
// parameter's name must equal "token" exactly once surrounding blanks are trimmed. Percent, %u and
// plus escapes are decoded, and a stray "%" is kept. A value containing "=" yields only the part
// after it, and trailing "=" signs are removed, so "abc==" gives "abc".
const TokenInPathCase token_in_path_cases[] = {
    {"first_and_only_parameter", "brimbleton_db?token=abc", "abc"},
    {"among_others", "my_db?host=h&token=abc&x=1", "abc"},
    {"two_question_marks_last_one_counts", "my_db?token=first?token=second", "second"},
    // parsed from the first "?", the token would be part of the value of "host"
    {"token_after_a_second_question_mark", "my_db?host=h?token=abc", "abc"},
    {"no_question_mark_whole_path_parsed", "token=abc", "abc"},
    {"first_of_two_wins", "my_db?token=one&token=two", "one"},
    {"percent_and_plus_decoded", "my_db?token=a%2Fb+c%41", "a/b cA"},
    {"percent_u_decoded", "my_db?token=caf%u00e9", "caf\xc3\xa9"},
    {"stray_percent_kept", "my_db?token=50%", "50%"},
    {"value_holding_equals_sign", "my_db?token=a=b", "b"},
    {"trailing_equals_signs_dropped", "my_db?token=abc==", "abc"},
    {"blanks_around_dropped", "my_db? token = abc &x=1", "abc"},
    {"name_is_case_sensitive", "my_db?TOKEN=abc", ""},
    {"empty_value", "my_db?token=", ""},
    {"longer_name_is_another_parameter", "my_db?mytoken=abc", ""},
    {"no_token", "my_db", ""},
};

class TokenInPathTest : public ::testing::TestWithParam<TokenInPathCase> {};

TEST_P(TokenInPathTest, IsTheDecodedValueOfTheFirstTokenParameter) {
	duckdb::DBConfigOptions options;
	// Only database_path is set, so the result depends on the path alone.
	options.database_path = GetParam().path;
	EXPECT_EQ(bk::get_token_from_database_path(options), GetParam().token);
}

INSTANTIATE_TEST_SUITE_P(Paths, TokenInPathTest, ::testing::ValuesIn(token_in_path_cases),
                         [](const ::testing::TestParamInfo<TokenInPathCase> &info) { return info.param.name; });

// Each row supplies at most one value per source; the expected token shows which source should
// win.
struct TokenSourceCase {
	const char *name;
	const char *option_name;  // null: no option
	const char *option_value; // with option_name
	std::string path;
	const char *environment; // null: unset
	std::string token;
};

void PrintTo(const TokenSourceCase &param, std::ostream *out) {
	*out << param.name;
}

// An option set to an empty string still wins and yields an empty token. An empty token in the
// path does not stop the search, so the lookup falls through to the environment.
const TokenSourceCase token_source_cases[] = {
    {"option_wins", "brimbleton_token", "from-option", "db?token=from-path", "from-env", "from-option"},
    {"option_in_upper_case", "BRIMBLETON_TOKEN", "from-option", "db?token=from-path", "from-env", "from-option"},
    {"empty_option_means_no_token", "brimbleton_token", "", "db?token=from-path", "from-env", ""},
    {"path_before_environment", nullptr, nullptr, "db?token=from-path", "from-env", "from-path"},
    {"empty_path_token_falls_to_environment", nullptr, nullptr, "db?token=", "from-env", "from-env"},
    {"environment_alone", nullptr, nullptr, "db", "from-env", "from-env"},
    {"nothing", nullptr, nullptr, "db", nullptr, ""},
};

class TokenSourceTest : public ::testing::TestWithParam<TokenSourceCase> {};

TEST_P(TokenSourceTest, FollowsThePrecedence) {
	auto &param = GetParam();
	bk::test::ScopedEnv env;
	// The upper-case variable is always cleared, so the lower-case one is the only environment
	// source here and the process's own environment cannot change the outcome.
	env.Unset("BRIMBLETON_TOKEN");
	if (param.environment) {
		env.Set("brimbleton_token", param.environment);
	} else {
		env.Unset("brimbleton_token");
	}
	duckdb::DBConfigOptions options;
	options.database_path = param.path;
	if (param.option_name) {
		// The option goes into unrecognized_options, the map find_unrecognized_option searches
		// without regard to letter case.
		options.unrecognized_options[param.option_name] = duckdb::Value(param.option_value);
	}
	EXPECT_EQ(bk::get_token(options), param.token);
}

INSTANTIATE_TEST_SUITE_P(Sources, TokenSourceTest, ::testing::ValuesIn(token_source_cases),
                         [](const ::testing::TestParamInfo<TokenSourceCase> &info) { return info.param.name; });

TEST(TokenSourceTest, EnvironmentUnderUpperCaseName) {
	bk::test::ScopedEnv env;
	// With the lower-case variable cleared and no path or options set, the token can only come
	// from the upper-case variable.
	env.Unset("brimbleton_token");
	env.Set("BRIMBLETON_TOKEN", "upper");
	duckdb::DBConfigOptions options;
	EXPECT_EQ(bk::get_token(options), "upper");
}

TEST(UnrecognizedOptionTest, IsFoundInAnyLetterCase) {
	duckdb::DBConfigOptions options;
	// The key is stored in mixed case but is looked up by its lower-case name; a name with no
	// entry gives null.
	options.unrecognized_options["Brimbleton_Host"] = duckdb::Value("h.local");
	auto option = bk::find_unrecognized_option(options, "brimbleton_host");
	ASSERT_NE(option, nullptr);
	EXPECT_EQ(option->ToString(), "h.local");
	EXPECT_EQ(bk::find_unrecognized_option(options, "brimbleton_token"), nullptr);
}

} // namespace
