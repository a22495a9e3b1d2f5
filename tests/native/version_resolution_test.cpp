// get_latest_version against HTTPS stand-ins on 127.0.0.1 (certificates of a test CA that
// this process trusts): where the service host and the access token come from, the
// version pinned in the environment, and how the service's answer is read.
//
// Every host test runs two stand-ins: the one the winning source names, and a decoy that
// the losing sources name. A request that reaches the decoy shows a wrong precedence.

#include "wrapper_init.hpp"

#include "support/records.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "http_standin.hpp"
#include "logging/log.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/value.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using bk::log::LogLevel;
using bk::test::Answer;
using bk::test::ExpectWrittenByTheBootstrap;
using bk::test::HttpStandin;
using bk::test::MakeAnswer;
using bk::test::ParseRecords;
using bk::test::ScopedCertFileTrust;
using bk::test::ScopedEnv;
using bk::test::ScopedRecordingSink;
using bk::test::TestCertificateAuthority;

using Variables = std::vector<std::pair<std::string, std::string>>;

//! Every variable the version resolution reads, under both names
const char *const VARIABLES[] = {
    "brimbleton_ext_version",
    "BRIMBLETON_EXT_VERSION",
    "brimbleton_host",
    "BRIMBLETON_HOST",
    "brimbleton_token",
    "BRIMBLETON_TOKEN",
    "brimbleton_ext_version_check_port",
    "BRIMBLETON_EXT_VERSION_CHECK_PORT",
    "brimbleton_allow_http_fallback",
    "BRIMBLETON_ALLOW_HTTP_FALLBACK",
};

//===--------------------------------------------------------------------===//
// Records
//===--------------------------------------------------------------------===//

struct Record {
	// Three fields that ExpectRecords compares one by one. function is the code that wrote the
	// record, which is get_latest_version or download_url in every expected row here.
	std::string function;
	LogLevel level;
	std::string message;
};

// Prints ERROR for LogLevel::ERROR and INFO for every other level. A WARN record therefore prints
// as INFO in a failure message, but the level comparison in ExpectRecords still reports it.
void PrintTo(const Record &record, std::ostream *out) {
	*out << record.function << (record.level == LogLevel::ERROR ? " ERROR " : " INFO ") << record.message;
}

// The only record expected when the version comes from brimbleton_ext_version or its upper-case
// name; no request follows it.
Record UsingPinned(const std::string &version) {
	return {"get_latest_version", LogLevel::INFO, "Using extension version from environment variable: " + version};
}

Record Extracted(const std::string &host) {
	return {"get_latest_version", LogLevel::INFO, "Extracted api address from connection string: " + host};
}

// The host is the one the URL carries, so when a check port variable is set it already ends in ':'
// and that port.
Record Resolving(const std::string &host) {
	return {"get_latest_version", LogLevel::INFO,
	        "Resolving extension version: https://" + host + "/extension_version"};
}

// The body sits between single quotes exactly as it was served; NoVersionTest relies on percent
// signs in it arriving unchanged.
Record NoVersion(const std::string &body) {
	return {"get_latest_version", LogLevel::INFO,
	        "Failed to resolve the extension version. Server response: '" + body + "'"};
}

//! download_url's WillGet record for the version request's first attempt
Record WillGet(const std::string &host) {
	// The DuckDB version, source id and platform are fixed text, so these expectations hold only
	// for a build that reports exactly these values. attempt=1 means every test expects a single
	// attempt.
	return {"download_url", LogLevel::INFO,
	        "Will get '/extension_version' from 'https://" + host +
	            "' (attempt=1, timeout=5, duckdb-version=v1.4.1, duckdb-sourceid=b390a7c376, duckdb-platform=linux_amd64)"};
}

//===--------------------------------------------------------------------===//
// Outcome of a call
//===--------------------------------------------------------------------===//

struct Outcome {
	//! "returned", "InternalException", "IOException", "NotImplementedException", "type_error" or "other"
	std::string kind;
	// Filled only when kind is "returned"; after an exception it stays default-constructed.
	bk::LatestVersionInfo info;
	//! The exception's raw message
	std::string message;
	// Set only for "type_error", from the nlohmann exception's id; it stays 0 for every other
	// kind.
	int type_error_id = 0;
};

// Turns each way get_latest_version can end into a value, so a test can assert on the kind and
// still print the message. Catch clauses are tried in order, so std::exception comes last and
// takes only what the earlier clauses do not. The DuckDB cases take their text through ErrorData's
// RawMessage, the others through what(). An exception not derived from std::exception is not
// caught and fails the test.
Outcome Resolve(const duckdb::DBConfig &config) {
	Outcome outcome;
	try {
		outcome.info = bk::get_latest_version(config);
		outcome.kind = "returned";
	} catch (const duckdb::InternalException &ex) {
		outcome.kind = "InternalException";
		outcome.message = duckdb::ErrorData(ex).RawMessage();
	} catch (const duckdb::IOException &ex) {
		outcome.kind = "IOException";
		outcome.message = duckdb::ErrorData(ex).RawMessage();
	} catch (const duckdb::NotImplementedException &ex) {
		outcome.kind = "NotImplementedException";
		outcome.message = duckdb::ErrorData(ex).RawMessage();
	} catch (const nlohmann::json::type_error &ex) {
		outcome.kind = "type_error";
		outcome.type_error_id = ex.id;
		outcome.message = ex.what();
	} catch (const std::exception &ex) {
		outcome.kind = "other";
		outcome.message = ex.what();
	}
	return outcome;
}

//===--------------------------------------------------------------------===//
// Fixture
//===--------------------------------------------------------------------===//

//! Environment cleared of every variable read here, a trusted test CA, two HTTPS stand-ins and a recording sink
class VersionResolutionTest : public ::testing::Test {
protected:
	// Clearing every listed variable under both names keeps values from the runner's own
	// environment out of the precedence being checked. Both servers answer the same path with
	// different versions, so outcome.info.version shows which one was asked. A test may call Serve
	// again to replace the right server's body.
	void SetUp() override {
		for (auto name : VARIABLES) {
			env.Unset(name);
		}
		right.Serve("/extension_version", R"({"extensionVersion":"right"})");
		decoy.Serve("/extension_version", R"({"extensionVersion":"decoy"})");
	}

	//! Replaces "{right}" and "{decoy}" by 127.0.0.1 and the stand-in's port, "{right_port}" by the port alone
	std::string Fill(std::string text) const {
		// The ports are read each time Fill runs, after the servers have been constructed.
		const std::pair<std::string, std::string> placeholders[] = {
		    {"{right}", right.HostPort()},
		    {"{decoy}", decoy.HostPort()},
		    {"{right_port}", std::to_string(right.Port())},
		};
		for (auto &placeholder : placeholders) {
			// Each search starts again from the beginning of the text. This ends only because no
			// replacement, a host:port or a bare port, contains its own placeholder; one that did
			// would loop forever.
			for (auto at = text.find(placeholder.first); at != std::string::npos; at = text.find(placeholder.first)) {
				text.replace(at, placeholder.first.size(), placeholder.second);
			}
		}
		return text;
	}

	// Values are filled before they are set, so environment rows can name {right} or {decoy}.
	// Entries are set in list order, so a later entry with the same name overrides an earlier one.
	void SetEnv(const Variables &variables) {
		for (auto &variable : variables) {
			env.Set(variable.first, Fill(variable.second));
		}
	}

	//! A configuration as DuckDB leaves it for an extension: options it did not recognise, and the path
	std::unique_ptr<duckdb::DBConfig> MakeConfig(const Variables &options, const std::string &database_path) const {
		// Keys are stored exactly as written, so rows with upper- or mixed-case keys check how
		// get_latest_version matches option names. Each value becomes a string duckdb::Value after
		// its placeholders are filled.
		auto config = std::make_unique<duckdb::DBConfig>();
		for (auto &option : options) {
			config->options.unrecognized_options[option.first] = duckdb::Value(Fill(option.second));
		}
		config->options.database_path = Fill(database_path);
		return config;
	}

	//! The records so far, each checked for the members every record of the bootstrap has; a raw text
	//! among them fails the test
	std::vector<Record> Records() {
		// Only function, level and message are kept for comparison; the other members are checked
		// by ExpectWrittenByTheBootstrap and then dropped.
		std::vector<Record> result;
		for (auto &record : ParseRecords(sink->Received())) {
			ExpectWrittenByTheBootstrap(record);
			result.push_back({record.Function(), record.level, record.Message()});
		}
		return result;
	}

	void ExpectRecords(const std::vector<Record> &expected) {
		auto actual = Records();
		// Asserting on the count first keeps the loop below from indexing past the shorter list,
		// and the message prints every actual record through PrintTo.
		ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
		for (size_t i = 0; i < expected.size(); i++) {
			SCOPED_TRACE("record " + std::to_string(i));
			EXPECT_EQ(actual[i].function, expected[i].function);
			EXPECT_EQ(actual[i].level, expected[i].level);
			// EXPECT_TRUE with a streamed explanation instead of EXPECT_EQ prints both messages as
			// plain lines, one above the other.
			EXPECT_TRUE(actual[i].message == expected[i].message)
			    << "got: " << actual[i].message << "\nwanted: " << expected[i].message;
		}
	}

	// Members are built in declaration order: env, then ca, then trust from ca's file, then both
	// servers with ca's server certificate, then the sink. They are destroyed in reverse, so the
	// servers stop before trust and ca go away.
	ScopedEnv env;
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust {ca.CaFile()};
	HttpStandin right {ca.Server()};
	HttpStandin decoy {ca.Server()};
	ScopedRecordingSink sink {"version_resolution_test"};
};

//===--------------------------------------------------------------------===//
// Service host
//===--------------------------------------------------------------------===//

struct HostCase {
	// options become unrecognised configuration options, database_path becomes the configuration's
	// path, and environment is set before the configuration is built. Every field may hold
	// placeholders.
	const char *name;
	Variables options;
	std::string database_path;
	Variables environment;
	//! The host as the URL carries it
	std::string host;
	//! The host named by the "Extracted api address" record; none when unset
	std::optional<std::string> extracted;
};

// Prints the row's name only, as the other case structs do.
void PrintTo(const HostCase &c, std::ostream *out) {
	*out << c.name;
}

// The precedence these rows check is an option under any letter case, then a host in the database
// path's query, then the environment variable under either case. The check port variable is
// appended as ':' plus the port to whichever host wins, and an empty port adds nothing. An option
// with another name, as in Environment, is ignored.
const HostCase HOST_CASES[] = {
    {"Option", {{"brimbleton_host", "{right}"}}, "", {}, "{right}", std::nullopt},
    {"UpperCaseOptionBeatsPathAndEnvironment",
     {{"BRIMBLETON_HOST", "{right}"}},
     "my.db?host={decoy}&token=t",
     {{"brimbleton_host", "{decoy}"}},
     "{right}",
     std::nullopt},
    {"MixedCaseOption",
     {{"Brimbleton_Host", "{right}"}},
     "",
     {{"brimbleton_host", "{decoy}"}},
     "{right}",
     std::nullopt},
    {"PathBeatsEnvironment", {}, "my.db?host={right}&x=1", {{"brimbleton_host", "{decoy}"}}, "{right}", "{right}"},
    {"PathHostEndsAtTheEnd", {}, "s3://bucket/my.db?token=abc&apihost={right}", {}, "{right}", "{right}"},
    {"Environment", {{"other_option", "{decoy}"}}, "my.db", {{"brimbleton_host", "{right}"}}, "{right}", std::nullopt},
    {"UpperCaseEnvironment", {}, "", {{"BRIMBLETON_HOST", "{right}"}}, "{right}", std::nullopt},
    {"PortAppendedToOption",
     {{"brimbleton_host", "127.0.0.1"}},
     "",
     {{"brimbleton_ext_version_check_port", "{right_port}"}},
     "{right}",
     std::nullopt},
    {"PortAppendedToPathHostAfterTheRecord",
     {},
     "my.db?host=127.0.0.1&y=2",
     {{"brimbleton_ext_version_check_port", "{right_port}"}},
     "{right}",
     "127.0.0.1"},
    {"UpperCasePortAppendedToEnvironmentHost",
     {},
     "",
     {{"brimbleton_host", "127.0.0.1"}, {"BRIMBLETON_EXT_VERSION_CHECK_PORT", "{right_port}"}},
     "{right}",
     std::nullopt},
    {"EmptyPortAddsNothing",
     {},
     "",
     {{"brimbleton_host", "{right}"}, {"brimbleton_ext_version_check_port", ""}},
     "{right}",
     std::nullopt},
};

// Each row runs with freshly cleared variables and new servers from SetUp.
class ServiceHostTest : public VersionResolutionTest, public ::testing::WithParamInterface<HostCase> {};

// Zero accepted connections on the decoy, rather than zero requests, also catches a call that
// connected to it without completing a request.
TEST_P(ServiceHostTest, RequestGoesToTheHostOfTheWinningSource) {
	auto &c = GetParam();
	SetEnv(c.environment);
	auto config = MakeConfig(c.options, c.database_path);

	auto outcome = Resolve(*config);
	ASSERT_EQ(outcome.kind, "returned") << outcome.message;
	EXPECT_EQ(outcome.info.version, "right");
	EXPECT_EQ(outcome.info.response, R"({"extensionVersion":"right"})");
	EXPECT_EQ(right.Requests().size(), 1u);
	EXPECT_EQ(decoy.AcceptedConnections(), 0u);

	// The expected records are built after Resolve, from the row's filled host; Extracted comes
	// first and only when the row names one.
	auto host = Fill(c.host);
	std::vector<Record> expected;
	if (c.extracted) {
		expected.push_back(Extracted(Fill(*c.extracted)));
	}
	expected.push_back(Resolving(host));
	expected.push_back(WillGet(host));
	ExpectRecords(expected);
}

// The name lambda turns the row's const char * into the std::string that gtest requires.
INSTANTIATE_TEST_SUITE_P(Sources, ServiceHostTest, ::testing::ValuesIn(HOST_CASES),
                         [](const ::testing::TestParamInfo<HostCase> &info) { return std::string(info.param.name); });

//===--------------------------------------------------------------------===//
// Access token
//===--------------------------------------------------------------------===//

struct TokenCase {
	// Same roles as in HostCase; here the host always comes from the environment.
	const char *name;
	Variables options;
	std::string database_path;
	Variables environment;
	//! The "x-bk-token" the service receives; none when unset
	std::optional<std::string> token;
};

// Prints the row's name only.
void PrintTo(const TokenCase &c, std::ostream *out) {
	*out << c.name;
}

// These rows check that an option under any case beats the path, and the path beats the
// environment. An option that is present but empty sends no header and does not fall back. An
// empty path token falls through to the environment. Path tokens are form-decoded, so %2B becomes
// a plus sign and a plus sign becomes a space.
const TokenCase TOKEN_CASES[] = {
    {"OptionBeatsPathAndEnvironment",
     {{"brimbleton_token", "from-option"}},
     "my.db?token=from-path",
     {{"brimbleton_token", "from-env"}},
     "from-option"},
    {"UpperCaseOption", {{"BRIMBLETON_TOKEN", "from-option"}}, "", {{"brimbleton_token", "from-env"}}, "from-option"},
    {"EmptyOptionMeansNoToken",
     {{"brimbleton_token", ""}},
     "my.db?token=from-path",
     {{"brimbleton_token", "from-env"}},
     std::nullopt},
    {"PathBeatsEnvironmentAndIsDecoded", {}, "my.db?token=p%2Bq+r", {{"brimbleton_token", "from-env"}}, "p+q r"},
    {"EmptyPathTokenFallsToEnvironment", {}, "my.db?token=&x=1", {{"brimbleton_token", "from-env"}}, "from-env"},
    {"Environment", {}, "my.db", {{"brimbleton_token", "from-env"}}, "from-env"},
    {"UpperCaseEnvironment", {}, "", {{"BRIMBLETON_TOKEN", "from-env"}}, "from-env"},
    {"NoSourceNoToken", {}, "my.db?x=1", {}, std::nullopt},
};

class AccessTokenTest : public VersionResolutionTest, public ::testing::WithParamInterface<TokenCase> {};

// The host is fixed through the environment so that only the token sources vary. Header presence
// is checked on its own, so an unwanted header is caught even when its value is empty.
TEST_P(AccessTokenTest, ServiceReceivesTheTokenOfTheWinningSource) {
	auto &c = GetParam();
	env.Set("brimbleton_host", right.HostPort());
	SetEnv(c.environment);
	auto config = MakeConfig(c.options, c.database_path);

	auto outcome = Resolve(*config);
	ASSERT_EQ(outcome.kind, "returned") << outcome.message;
	EXPECT_EQ(outcome.info.version, "right");
	auto requests = right.Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].HasHeader("x-bk-token"), c.token.has_value());
	if (c.token) {
		EXPECT_EQ(requests[0].Header("x-bk-token"), *c.token);
	}
	// None of these paths names a host, so no Extracted record is expected even when the path
	// supplies the token.
	ExpectRecords({Resolving(right.HostPort()), WillGet(right.HostPort())});
}

INSTANTIATE_TEST_SUITE_P(Sources, AccessTokenTest, ::testing::ValuesIn(TOKEN_CASES),
                         [](const ::testing::TestParamInfo<TokenCase> &info) { return std::string(info.param.name); });

// The host and the token come from the same path: the path's host beats the decoy named in the
// environment, and its token, with %20 decoded to a space, beats the environment's token.
TEST_F(VersionResolutionTest, HostAndTokenBothFromThePath) {
	env.Set("brimbleton_host", decoy.HostPort());
	env.Set("brimbleton_token", "from-env");
	auto config = MakeConfig({}, "md:my_db?host={right}&token=from%20path");

	auto outcome = Resolve(*config);
	ASSERT_EQ(outcome.kind, "returned") << outcome.message;
	EXPECT_EQ(outcome.info.version, "right");
	auto requests = right.Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].Header("x-bk-token"), "from path");
	EXPECT_EQ(decoy.AcceptedConnections(), 0u);
	ExpectRecords({Extracted(right.HostPort()), Resolving(right.HostPort()), WillGet(right.HostPort())});
}

//===--------------------------------------------------------------------===//
// Version pinned in the environment
//===--------------------------------------------------------------------===//

struct PinnedCase {
	// The environment to set and the version get_latest_version must then return.
	const char *name;
	Variables environment;
	std::string version;
};

// Prints the row's name only.
void PrintTo(const PinnedCase &c, std::ostream *out) {
	*out << c.name;
}

// The last row sets both names and expects the lower-case value, so the lower-case name is read
// first.
const PinnedCase PINNED_CASES[] = {
    {"LowerCaseName", {{"brimbleton_ext_version", "1.2.3"}}, "1.2.3"},
    {"UpperCaseNameOnly", {{"BRIMBLETON_EXT_VERSION", "2.0.0-rc.1"}}, "2.0.0-rc.1"},
    {"LowerCaseNameFirst", {{"brimbleton_ext_version", "lower"}, {"BRIMBLETON_EXT_VERSION", "upper"}}, "lower"},
};

// Each row runs with freshly cleared variables and new servers from SetUp.
class PinnedVersionTest : public VersionResolutionTest, public ::testing::WithParamInterface<PinnedCase> {};

// A host is named in the options, the path and the environment, so a request could come from any
// source. Zero accepted connections on the right server and an empty response show that a pinned
// version skips the service entirely.
TEST_P(PinnedVersionTest, NoRequestAndAnEmptyResponse) {
	auto &c = GetParam();
	SetEnv(c.environment);
	env.Set("brimbleton_host", right.HostPort());
	auto config = MakeConfig({{"brimbleton_host", "{right}"}}, "my.db?host={right}");

	auto outcome = Resolve(*config);
	ASSERT_EQ(outcome.kind, "returned") << outcome.message;
	EXPECT_EQ(outcome.info.version, c.version);
	EXPECT_EQ(outcome.info.response, "");
	EXPECT_EQ(right.AcceptedConnections(), 0u);
	ExpectRecords({UsingPinned(c.version)});
}

// Rows are named after their name field, as in the other suites.
INSTANTIATE_TEST_SUITE_P(Environment, PinnedVersionTest, ::testing::ValuesIn(PINNED_CASES),
                         [](const ::testing::TestParamInfo<PinnedCase> &info) { return std::string(info.param.name); });

TEST_F(VersionResolutionTest, PinnedVersionPresentButEmptyAsksTheService) {
	// The name as written is found first, and counts even when empty: the upper-case value is not used.
	env.Set("brimbleton_ext_version", "");
	// This value would be the answer if an empty lower-case value counted as unset.
	env.Set("BRIMBLETON_EXT_VERSION", "9.9.9");
	// With no option and no path, the host comes from this variable, so the request below shows
	// the empty pin was passed over.
	env.Set("brimbleton_host", right.HostPort());

	auto outcome = Resolve(*MakeConfig({}, ""));
	ASSERT_EQ(outcome.kind, "returned") << outcome.message;
	EXPECT_EQ(outcome.info.version, "right");
	EXPECT_EQ(right.Requests().size(), 1u);
	ExpectRecords({Resolving(right.HostPort()), WillGet(right.HostPort())});
}

//===--------------------------------------------------------------------===//
// The service's answer
//===--------------------------------------------------------------------===//

TEST_F(VersionResolutionTest, VersionAmongOtherMembersAndTheWholeBodyAsResponse) {
	// The body holds other members, a nested array and a trailing newline, and response must equal
	// it byte for byte, newline included.
	const std::string body = "{\"name\":\"brimbleton\",\"extensionVersion\":\"1.4.2\",\"notes\":[\"a\",{}]}\n";
	right.Serve("/extension_version", body);
	env.Set("brimbleton_host", right.HostPort());

	auto outcome = Resolve(*MakeConfig({}, ""));
	ASSERT_EQ(outcome.kind, "returned") << outcome.message;
	EXPECT_EQ(outcome.info.version, "1.4.2");
	EXPECT_EQ(outcome.info.response, body);
	ExpectRecords({Resolving(right.HostPort()), WillGet(right.HostPort())});
}

// A body that names no version; it is served as the whole answer.
struct NoVersionCase {
	const char *name;
	std::string body;
};

// Prints the row's name only.
void PrintTo(const NoVersionCase &c, std::ostream *out) {
	*out << c.name;
}

// Which bodies name no version is the answer reader's table (version_answer_test); here what
// resolution does with one: the record and the exception carry the body as it came, also when
// it holds what a message template would take for placeholders.
const NoVersionCase NO_VERSION_CASES[] = {
    {"NumberValue", R"({"extensionVersion":1})"},
    {"NotJsonWithPercentSigns", "version %s of %d"},
};

// Each row runs with freshly cleared variables and new servers from SetUp.
class NoVersionTest : public VersionResolutionTest, public ::testing::WithParamInterface<NoVersionCase> {};

// The exception message is compared exactly, so the body must appear unchanged inside the quotes.
// The single request shows that an unreadable answer is not retried. The NoVersion record comes
// after download_url's record.
TEST_P(NoVersionTest, InfoRecordAndInternalExceptionBothCarryTheBody) {
	auto &c = GetParam();
	right.Serve("/extension_version", c.body);
	env.Set("brimbleton_host", right.HostPort());

	auto outcome = Resolve(*MakeConfig({}, ""));
	EXPECT_EQ(outcome.kind, "InternalException") << outcome.message;
	EXPECT_EQ(outcome.message, "failed to resolve extension version from server response (got '" + c.body + "')");
	EXPECT_EQ(right.Requests().size(), 1u);
	ExpectRecords({Resolving(right.HostPort()), WillGet(right.HostPort()), NoVersion(c.body)});
}

// The name lambda is written over several lines but does the same as the others.
INSTANTIATE_TEST_SUITE_P(Answers, NoVersionTest, ::testing::ValuesIn(NO_VERSION_CASES),
                         [](const ::testing::TestParamInfo<NoVersionCase> &info) {
	                         return std::string(info.param.name);
                         });

// The body starts with bytes that cannot begin a UTF-8 sequence. The call ends in nlohmann's
// type_error rather than InternalException, and only its id is checked.
TEST_F(VersionResolutionTest, BodyThatIsNotUtf8EndsWithTheRecordWritersError) {
	right.Serve("/extension_version", "\xff\xfe{\"extensionVersion\":1}");
	env.Set("brimbleton_host", right.HostPort());

	auto outcome = Resolve(*MakeConfig({}, ""));
	EXPECT_EQ(outcome.kind, "type_error") << outcome.message;
	EXPECT_EQ(outcome.type_error_id, 316);
	// The record that would carry the body is never built.
	ExpectRecords({Resolving(right.HostPort()), WillGet(right.HostPort())});
}

// The first answer is a 501 and the second a 200. A single request and a NotImplementedException
// prove the 501 is not retried. The server's body becomes the message unchanged, its %s included.
TEST_F(VersionResolutionTest, NotImplementedAnswerIsNotRetried) {
	right.Script("/extension_version",
	             {MakeAnswer(501, "no build for %s yet"), MakeAnswer(200, R"({"extensionVersion":"late"})")});
	env.Set("brimbleton_host", right.HostPort());

	auto outcome = Resolve(*MakeConfig({}, ""));
	EXPECT_EQ(outcome.kind, "NotImplementedException") << outcome.message;
	EXPECT_EQ(outcome.message, "no build for %s yet");
	EXPECT_EQ(right.Requests().size(), 1u);
	ExpectRecords({Resolving(right.HostPort()), WillGet(right.HostPort())});
}

// A 403 becomes an IOException whose text is built from the running DuckDB's library version and
// platform. download_url adds an ERROR record naming the URL and the status. A single request
// shows there was no retry.
TEST_F(VersionResolutionTest, ForbiddenAnswerPassesTheDownloadExceptionOn) {
	right.Serve("/extension_version", "no", 403);
	env.Set("brimbleton_host", right.HostPort());

	auto outcome = Resolve(*MakeConfig({}, ""));
	EXPECT_EQ(outcome.kind, "IOException") << outcome.message;
	EXPECT_EQ(outcome.message, std::string("Brimbleton extension is not available for this DuckDB version (") +
	                               duckdb::DuckDB::LibraryVersion() + ") and platform (" + duckdb::DuckDB::Platform() +
	                               ")");
	EXPECT_EQ(right.Requests().size(), 1u);
	auto url = "https://" + right.HostPort() + "/extension_version";
	ExpectRecords({Resolving(right.HostPort()),
	               WillGet(right.HostPort()),
	               {"download_url", LogLevel::ERROR,
	                "HTTP Error when trying to fetch " + url + ": Received 403 Forbidden response"}});
}

} // namespace
