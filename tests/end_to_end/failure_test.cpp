// Failures of the start-up as the user sees them: the LOAD fails with a DuckDB error that
// carries the bootstrap's message, the database stays usable, and a later LOAD in the same
// database completes once the cause is gone.

#include "end_to_end_fixture.hpp"

#include "support/certificate_case.hpp"

#include <cstdio>
#include <ostream>
#include <sstream>

namespace bk {
namespace test {
namespace {

using Fixture = BootstrapEndToEndTest;

struct FailureCase {
	const char *name;
	//! Breaks the road; returns the texts the LOAD's error must contain
	std::vector<std::string> (*arrange)(Fixture &fixture);
	//! Whether the start-up got as far as recording the version in the environment
	bool version_recorded;
	//! Whether the implementation file is installed afterwards
	bool installed;
	//! Requests the download host received
	size_t download_requests;
};

void PrintTo(const FailureCase &failure, std::ostream *out) {
	*out << failure.name;
}

const FailureCase failure_cases[] = {
    {"service_answers_403",
     [](Fixture &fixture) -> std::vector<std::string> {
	     fixture.service->Serve("/extension_version", "no brimbleton for you", 403);
	     return {std::string("Brimbleton extension is not available for this DuckDB version (v1.4.1) and platform (") +
	             duckdb::DuckDB::Platform() + ")"};
     },
     false, false, 0},
    {"service_answers_501",
     [](Fixture &fixture) -> std::vector<std::string> {
	     fixture.service->Serve("/extension_version", "version checks are switched off (100% of them)", 501);
	     return {"version checks are switched off (100% of them)"};
     },
     false, false, 0},
    {"version_is_not_a_string",
     [](Fixture &fixture) -> std::vector<std::string> {
	     fixture.service->Serve("/extension_version", R"({"extensionVersion":17})");
	     return {R"(failed to resolve extension version from server response (got '{"extensionVersion":17}'))"};
     },
     false, false, 0},
    {"version_is_a_path",
     [](Fixture &fixture) -> std::vector<std::string> {
	     fixture.service->Serve("/extension_version", R"({"extensionVersion":"../../1.2.4"})");
	     return {"../../1.2.4"};
     },
     false, false, 0},
    {"download_answers_404",
     [](Fixture &fixture) -> std::vector<std::string> {
	     fixture.downloads->Serve(Fixture::DownloadPath("1.2.4"), "not here", 404);
	     return {"Failed to install extension from '" + fixture.downloads->Url(Fixture::DownloadPath("1.2.4")) + "'",
	             "Status code", "404", "Not Found"};
     },
     false, false, 1},
    {"implementation_load_fails",
     [](Fixture &fixture) -> std::vector<std::string> {
	     fixture.env.Set("BK_IMPL_STANDIN_THROW", "asked by the end-to-end test");
	     return {"brimbleton_impl_duckdb_cpp_init",
	             "brimbleton_impl 1.2.4 was asked to fail: asked by the end-to-end test"};
     },
     true, true, 1},
};

class StartupFailureTest : public Fixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, LoadFailsWithTheBootstrapsMessage) {
	auto &failure = GetParam();
	auto expected = failure.arrange(*this);

	auto database = Open();
	auto error = Load(*database.con);
	ASSERT_NE(error, "");
	EXPECT_TRUE(Contains(error, EntryPointFailure())) << error;
	for (auto &text : expected) {
		EXPECT_TRUE(Contains(error, text)) << "missing: " << text << "\nin: " << error;
	}

	EXPECT_FALSE(database.ExtensionIsLoaded("brimbleton"));
	EXPECT_FALSE(database.ExtensionIsLoaded("brimbleton_impl"));
	// what the start-up did in DuckDB before the failure stays
	EXPECT_TRUE(database.HasWrapperStorageExtension());
	EXPECT_TRUE(database.ExtensionIsLoaded("__brimbleton_wrapper__"));
	EXPECT_EQ(ExtVersionVariable(), failure.version_recorded ? "1.2.4" : "<unset>");
	EXPECT_EQ(std::filesystem::exists(InstalledFile("1.2.4")), failure.installed);
	EXPECT_EQ(downloads->Requests().size(), failure.download_requests);
	// no temporary file stays behind
	for (auto &name : Entries(platform_directory)) {
		EXPECT_EQ(name, ImplFileName("1.2.4"));
	}

	// the database is still usable
	auto result = database.con->Query("SELECT 42");
	ASSERT_FALSE(result->HasError()) << result->GetError();
	EXPECT_EQ(result->GetValue(0, 0).GetValue<int32_t>(), 42);
}

INSTANTIATE_TEST_SUITE_P(Failures, StartupFailureTest, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

struct RetryCase {
	const char *name;
	void (*break_road)(Fixture &fixture);
	void (*mend_road)(Fixture &fixture);
	//! A message of the failed start-up that the successful one must not carry
	const char *failure_message_prefix;
};

void PrintTo(const RetryCase &retry, std::ostream *out) {
	*out << retry.name;
}

const RetryCase retry_cases[] = {
    {"after_service_403", [](Fixture &fixture) { fixture.service->Serve("/extension_version", "", 403); },
     [](Fixture &fixture) { fixture.service->Serve("/extension_version", SERVICE_ANSWER); },
     "HTTP Error when trying to fetch"},
    {"after_download_404", [](Fixture &fixture) { fixture.downloads->Serve(Fixture::DownloadPath("1.2.4"), "", 404); },
     [](Fixture &fixture) {
	     fixture.downloads->Serve(Fixture::DownloadPath("1.2.4"), Fixture::GzippedImplStandin("1.2.4"));
     },
     "HTTP Error when trying to fetch"},
};

class LoadAfterFailureTest : public Fixture, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(LoadAfterFailureTest, SecondLoadInTheSameDatabaseCompletes) {
	auto &retry = GetParam();
	retry.break_road(*this);
	auto database = Open();
	ASSERT_NE(Load(*database.con), "");

	retry.mend_road(*this);
	ASSERT_EQ(Load(*database.con), "");

	EXPECT_TRUE(database.ExtensionIsLoaded("brimbleton"));
	auto records = ExpectCompletedStartup(*database.con, "1.2.4", SERVICE_ANSWER);
	EXPECT_EQ(std::count_if(
	              records.begin(), records.end(),
	              [](const StartupRecord &record) { return record.Message() == "Wrapper started (brimbleton_init)"; }),
	          1)
	    << Messages(records);
	EXPECT_FALSE(HasMessageStartingWith(records, retry.failure_message_prefix)) << Messages(records);
	EXPECT_EQ(ExtVersionVariable(), "1.2.4");
	EXPECT_EQ(ReadFile(InstalledFile("1.2.4")), ReadFile(ImplStandinFile("1.2.4")));
}

INSTANTIATE_TEST_SUITE_P(Retries, LoadAfterFailureTest, ::testing::ValuesIn(retry_cases),
                         [](const ::testing::TestParamInfo<RetryCase> &info) { return info.param.name; });

// Which certificates fail and which switch values allow the fallback is download_url's table
// (native); here, one of each way through a LOAD: the service's certificate fails with the
// token in play, and the load fails closed, or falls back over plain HTTP without the token.
const CertificateCase certificate_cases[] = {
    {"untrusted_fails_closed", nullptr, false},
    {"untrusted_fallback_1", "1", true},
};

class ServerCertificateTest : public Fixture, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(ServerCertificateTest, UnverifiedServerGetsNoTokenAndOnlyAnOptInPlainRequest) {
	auto &certificate = GetParam();
	// The service also answers plain HTTP on its port, so a fallback would reach it.
	UseService(authority->Untrusted(), true);
	service->Serve("/extension_version", SERVICE_ANSWER);
	const std::string token = "tok-5e71-only-over-verified-tls";
	env.Set("brimbleton_token", token);
	if (certificate.allow_http_fallback) {
		env.Set("brimbleton_allow_http_fallback", certificate.allow_http_fallback);
	}

	auto database = Open();
	auto error = Load(*database.con);
	ExpectNoTokenOnPlainHttp({token});
	auto requests = service->Requests();

	if (!certificate.falls_back) {
		EXPECT_TRUE(Contains(error, EntryPointFailure())) << error;
		auto message = "Failed to download \"" + service->Url("/extension_version") +
		               "\" (attempt 1): SSL server verification failed";
		EXPECT_TRUE(Contains(error, message)) << error;
		EXPECT_TRUE(requests.empty()) << "a request reached a server whose certificate failed: " << requests[0].scheme;
		EXPECT_GE(service->AcceptedConnections(), 1u);
		EXPECT_EQ(ExtVersionVariable(), "<unset>");
		return;
	}

	ASSERT_EQ(error, "");
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].scheme, "http");
	EXPECT_EQ(requests[0].target, "/extension_version");
	EXPECT_FALSE(requests[0].HasHeader("x-bk-token"));
	auto info = Info(*database.con);
	EXPECT_EQ(info.response, SERVICE_ANSWER);
	auto records = Records(*database.con);
	EXPECT_GE(IndexOfMessage(records, "SSL Host verification failed when trying to fetch '" +
	                                      service->Url("/extension_version") +
	                                      "'. Falling back to HTTP without token."),
	          0)
	    << Messages(records);
	ExpectNoTokenInRecords(records, {token});
}

INSTANTIATE_TEST_SUITE_P(Certificates, ServerCertificateTest, ::testing::ValuesIn(certificate_cases),
                         [](const ::testing::TestParamInfo<CertificateCase> &info) { return info.param.name; });

//! The checks of a bad brimbleton_logging value; returns what went wrong, empty when nothing did
std::string CheckBadLoggingValue(Fixture &fixture) {
	std::ostringstream problems;
	fixture.env.Set("brimbleton_logging", "verbose");

	auto first = fixture.Open();
	auto error = Fixture::Load(*first.con);
	if (!Contains(error, EntryPointFailure()) ||
	    !Contains(error, "Unrecognized parameter \"verbose\". Expected NONE, INFO, TRACE or boolean value")) {
		problems << "LOAD with brimbleton_logging=verbose gave: '" << error << "'\n";
	}
	// the failure comes before the start-up touched anything
	if (first.HasWrapperStorageExtension()) {
		problems << "__brimbleton_wrapper__ was registered\n";
	}
	if (first.ExtensionIsLoaded("__brimbleton_wrapper__")) {
		problems << "__brimbleton_wrapper__ counts as loaded\n";
	}
	if (!fixture.service->Requests().empty()) {
		problems << "the service was asked\n";
	}

	// the next load tries the set-up again: with a good value it completes
	fixture.env.Unset("brimbleton_logging");
	error = Fixture::Load(*first.con);
	if (!error.empty()) {
		problems << "LOAD without brimbleton_logging gave: '" << error << "'\n";
	}
	// once logging is set up the variable is not read again
	fixture.env.Set("brimbleton_logging", "verbose");
	auto second = fixture.Open();
	error = Fixture::Load(*second.con);
	if (!error.empty()) {
		problems << "LOAD after the set-up, brimbleton_logging=verbose again, gave: '" << error << "'\n";
	}
	return problems.str();
}

using LoggingSetupTest = BootstrapEndToEndTest;

// Logging is set up once per process, by the first start-up: this case runs in a process of its own.
TEST_F(LoggingSetupTest, BadLoggingValueFailsTheFirstLoadOfTheProcess) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
	    {
		    auto problems = CheckBadLoggingValue(*this);
		    // _Exit skips the fixture's tear-down: remove the child's directories here
		    service.reset();
		    downloads.reset();
		    trust.reset();
		    authority.reset();
		    std::error_code ignored;
		    std::filesystem::remove_all(temp.path, ignored);
		    std::fputs(problems.c_str(), stderr);
		    std::fflush(stderr);
		    std::_Exit(problems.empty() ? 0 : 1);
	    },
	    ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace test
} // namespace bk
