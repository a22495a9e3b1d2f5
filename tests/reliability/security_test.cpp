// What a start-up must never do, whatever else happens: let the access token into a log
// record, a console line or a plain-HTTP request; trust an HTTPS peer whose certificate
// failed unless the user opted into the plain-HTTP fallback; or touch a file for a version
// that names a path.

#include "reliability_fixture.hpp"

#include "support/certificate_case.hpp"

#include <ostream>
#include <set>

namespace bk {
namespace test {
namespace {

//===--------------------------------------------------------------------===//
// The token, with every log line at trace, in a process of its own
//===--------------------------------------------------------------------===//

constexpr const char *TOKEN = "tok-c0ffee-7d41-never-printed";

class TokenTest;

struct TokenCase {
	const char *name;
	//! Sets up the service and the child's environment (the token included, unless it travels in the path)
	void (*arrange)(TokenTest &fixture, EnvChanges &changes);
	//! Whether the token travels in a "brimbleton:" database path instead of the environment
	bool token_in_database_path;
	bool loads;
	//! How the service is asked: "https" with the token, or "http" (the fallback) without it
	const char *service_scheme;
};

void PrintTo(const TokenCase &token_case, std::ostream *out) {
	*out << token_case.name;
}

class TokenTest : public ReliabilityTest, public ::testing::WithParamInterface<TokenCase> {};

void TokenInEnvironment(TokenTest &, EnvChanges &changes) {
	changes["brimbleton_token"] = TOKEN;
}

const TokenCase token_cases[] = {
    {"environment_token_text_lines", TokenInEnvironment, false, true, "https"},
    {"environment_token_json_lines",
     [](TokenTest &fixture, EnvChanges &changes) {
	     TokenInEnvironment(fixture, changes);
	     changes["brimbleton_logging_format"] = "json";
     },
     false, true, "https"},
    {"token_in_the_database_path", [](TokenTest &, EnvChanges &) {}, true, true, "https"},
    {"service_fails_with_404",
     [](TokenTest &fixture, EnvChanges &changes) {
	     TokenInEnvironment(fixture, changes);
	     fixture.service->Serve("/extension_version", "no such thing here", 404);
     },
     false, false, "https"},
    {"unverified_service_with_fallback_allowed",
     [](TokenTest &fixture, EnvChanges &changes) {
	     TokenInEnvironment(fixture, changes);
	     fixture.UseService(fixture.authority->Untrusted(), true);
	     fixture.service->Serve("/extension_version", SERVICE_ANSWER);
	     changes["brimbleton_host"] = fixture.service->HostPort();
	     changes["brimbleton_allow_http_fallback"] = "1";
     },
     false, true, "http"},
};

TEST_P(TokenTest, NeverInARecordAConsoleLineOrAPlainHttpRequest) {
	auto &token_case = GetParam();
	EnvChanges changes = {{"brimbleton_logging", "trace"}};
	token_case.arrange(*this, changes);

	ChildResult child;
	if (token_case.token_in_database_path) {
		// DuckDB loads the bootstrap by itself from the extension directory for such a path.
		std::filesystem::create_directories(platform_directory);
		std::filesystem::copy_file(BK_BRIMBLETON_EXTENSION,
		                           std::filesystem::path(platform_directory) / "brimbleton.duckdb_extension");
		auto path = "brimbleton:token_db?host=" + service->HostPort() + "&token=" + TOKEN;
		child = RunLoader(changes, path, temp.path);
	} else {
		child = RunLoader(changes);
	}

	if (token_case.loads) {
		ASSERT_TRUE(child.Loaded()) << child.Describe();
		EXPECT_FALSE(child.Lines("RECORD ").empty()) << child.Describe();
	} else {
		ASSERT_TRUE(child.FailedWithDuckDBError()) << child.Describe();
		EXPECT_TRUE(Contains(child.LoadError(), EntryPointFailure())) << child.Describe();
	}
	// the console printed the start-up at trace (lines that are not the child's own report)
	bool console_line = false;
	for (auto &line : child.Lines("")) {
		bool report =
		    line.rfind("RECORD ", 0) == 0 || line.rfind("LOADED ", 0) == 0 || line.rfind("LOAD-ERROR ", 0) == 0;
		console_line = console_line || (!report && Contains(line, "Wrapper started (brimbleton_init)"));
	}
	EXPECT_TRUE(console_line) << child.Describe();

	EXPECT_FALSE(Contains(child.output, TOKEN)) << child.output;
	ExpectNoTokenOnPlainHttp({TOKEN});

	// the token was in play: the service got it over verified TLS, or over plain HTTP not at all
	auto requests = service->Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].scheme, token_case.service_scheme);
	EXPECT_EQ(requests[0].Header("x-bk-token"), std::string(token_case.service_scheme) == "https" ? TOKEN : "");
}

INSTANTIATE_TEST_SUITE_P(Token, TokenTest, ::testing::ValuesIn(token_cases),
                         [](const ::testing::TestParamInfo<TokenCase> &info) { return info.param.name; });

//===--------------------------------------------------------------------===//
// An HTTPS download host whose certificate fails
//===--------------------------------------------------------------------===//

// Which certificates fail and which switch values allow the fallback is download_url's table
// (native); here, the download through an https:// template: it fails closed and leaves no
// file, or falls back over plain HTTP when the switch is on.
const CertificateCase certificate_cases[] = {
    {"untrusted", nullptr, false},
    {"untrusted_fallback_1", "1", true},
};

class UnverifiedDownloadTest : public ReliabilityTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(UnverifiedDownloadTest, NoRequestReachesItWithoutTheFallback) {
	auto &certificate = GetParam();
	env.Set("brimbleton_ext_version", "1.2.4");
	// It also answers plain HTTP on its port, so a fallback would reach it.
	HttpStandin tls_downloads(authority->Untrusted(), true);
	tls_downloads.Serve(DownloadPath("1.2.4"), GzippedImplStandin("1.2.4"));
	env.Set("brimbleton_extension_download_url",
	        tls_downloads.Url("/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz"));
	if (certificate.allow_http_fallback) {
		env.Set("brimbleton_allow_http_fallback", certificate.allow_http_fallback);
	}
	auto url = tls_downloads.Url(DownloadPath("1.2.4"));

	auto database = Open();
	auto error = Load(*database.con);
	auto requests = tls_downloads.Requests();
	EXPECT_GE(tls_downloads.AcceptedConnections(), 1u);

	if (certificate.falls_back) {
		ASSERT_EQ(error, "");
		ASSERT_EQ(requests.size(), 1u);
		EXPECT_EQ(requests[0].scheme, "http");
		auto records = Records(*database.con);
		EXPECT_GE(IndexOfMessage(records, "SSL Host verification failed when trying to fetch '" + url +
		                                      "'. Falling back to HTTP without token."),
		          0)
		    << Messages(records);
		ExpectTargetComplete("1.2.4");
		return;
	}

	EXPECT_TRUE(Contains(error, EntryPointFailure())) << error;
	EXPECT_TRUE(Contains(error, "Failed to install extension from '" + url + "'")) << error;
	EXPECT_TRUE(Contains(error, "SSL server verification failed")) << error;
	EXPECT_TRUE(requests.empty()) << "a request reached a server whose certificate failed, over "
	                              << requests[0].scheme;
	EXPECT_FALSE(std::filesystem::exists(InstalledFile("1.2.4")));

	env.Set("brimbleton_extension_download_url",
	        downloads->Url("/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz"));
	ExpectLaterLoadWorks("1.2.4", 1, {"Will get '" + DownloadPath("1.2.4") + "' from '" +
	                                      url.substr(0, url.size() - DownloadPath("1.2.4").size()) + "'"});
}

INSTANTIATE_TEST_SUITE_P(Certificates, UnverifiedDownloadTest, ::testing::ValuesIn(certificate_cases),
                         [](const ::testing::TestParamInfo<CertificateCase> &info) { return info.param.name; });

//===--------------------------------------------------------------------===//
// A version that names a path
//===--------------------------------------------------------------------===//

class PathVersionTest;

struct PathVersionCase {
	const char *name;
	//! The version text (may name the test's temporary directory)
	std::string (*version)(PathVersionTest &fixture);
	//! Whether the service answers it (else brimbleton_ext_version pins it)
	bool from_service;
};

void PrintTo(const PathVersionCase &path_case, std::ostream *out) {
	*out << path_case.name;
}

class PathVersionTest : public ReliabilityTest, public ::testing::WithParamInterface<PathVersionCase> {
public:
	//! Every path below the test's temporary directory, and whether it is a directory
	std::map<std::string, bool> Tree() const {
		std::map<std::string, bool> tree;
		for (auto &entry : std::filesystem::recursive_directory_iterator(temp.path)) {
			tree[entry.path().string()] = entry.is_directory();
		}
		return tree;
	}
};

// Which versions hold a path separator is the file-name rule's own table (extension_files_test);
// here one such version by each way a version comes in, pinned or answered by the service.
const PathVersionCase path_version_cases[] = {
    {"parent_directory", [](PathVersionTest &) { return std::string("../x"); }, false},
    {"absolute_path_from_the_service",
     [](PathVersionTest &fixture) { return (std::filesystem::path(fixture.temp.path) / "outside" / "x").string(); },
     true},
};

TEST_P(PathVersionTest, NeverTouchesAFileNorAsksTheDownloadHost) {
	auto &path_case = GetParam();
	auto version = path_case.version(*this);
	if (path_case.from_service) {
		nlohmann::json answer = {{"extensionVersion", version}};
		service->Serve("/extension_version", answer.dump());
	} else {
		env.Set("brimbleton_ext_version", version);
	}
	auto before = Tree();

	auto database = Open();
	auto error = Load(*database.con);
	EXPECT_TRUE(Contains(error, EntryPointFailure())) << error;
	EXPECT_TRUE(Contains(error, version)) << error;

	EXPECT_TRUE(downloads->Requests().empty());
	EXPECT_EQ(service->Requests().size(), path_case.from_service ? 1u : 0u);
	// Nothing new but (at most) the extension directory's own levels.
	auto after = Tree();
	for (auto &entry : after) {
		if (before.count(entry.first)) {
			continue;
		}
		EXPECT_TRUE(entry.second) << "file created: " << entry.first;
		auto inside = entry.first.rfind(extension_directory, 0) == 0;
		EXPECT_TRUE(inside) << "created outside the extension directory: " << entry.first;
	}

	env.Set("brimbleton_ext_version", "1.2.4");
	ExpectLaterLoadWorks("1.2.4", 1,
	                     {"Using extension version from environment variable: " + version,
	                      "Latest version set to '" + version + "'"});
}

INSTANTIATE_TEST_SUITE_P(Versions, PathVersionTest, ::testing::ValuesIn(path_version_cases),
                         [](const ::testing::TestParamInfo<PathVersionCase> &info) { return info.param.name; });

} // namespace
} // namespace test
} // namespace bk
