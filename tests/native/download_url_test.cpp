// download_url against real HTTP(S) stand-ins on 127.0.0.1: the request it sends, how it
// reads each status, its retry schedule, transport failures, a peer that resets the
// connection under it, and what it does with a server certificate it cannot verify.

#include "download_policy.hpp"
#include "wrapper_init.hpp"

#include "support/records.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/sigpipe.hpp"
#include "support/text.hpp"
#include "http_standin.hpp"
#include "logging/log.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/database.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bk::log::LogLevel;
using bk::test::Answer;
using bk::test::CertificatePair;
using bk::test::ConnectionFault;
using bk::test::EndsWith;
using bk::test::ExpectWrittenByTheBootstrap;
using bk::test::Fault;
using bk::test::HttpStandin;
using bk::test::MakeAnswer;
using bk::test::ParseRecords;
using bk::test::ReceivedRecord;
using bk::test::ScopedCertFileTrust;
using bk::test::ScopedEnv;
using bk::test::ScopedRecordingSink;
using bk::test::SigpipeBlockedInThisThread;
using bk::test::SigpipeKillsThisProcess;
using bk::test::SigpipePending;
using bk::test::StartsWith;
using bk::test::TestCertificateAuthority;
using Clock = std::chrono::steady_clock;

// How much longer than planned a pause may take before a test calls it wrong. Under ctest -j and the
// sanitizers a pause and the requests around it can run late by far more than a few hundred
// milliseconds: the bound only tells a pause of the schedule from one that is far off it.
constexpr auto LATE_BY_AT_MOST = 10s;

// The client library's texts of the error codes these tests provoke
const std::string CONNECTION_ERROR = "Could not establish connection";
const std::string READ_ERROR = "Failed to read connection";
const std::string WRITE_ERROR = "Failed to write connection";
const std::string SSL_CONNECTION_ERROR = "SSL connection failed";
const std::string SSL_VERIFICATION_ERROR = "SSL server verification failed";

// Both spellings are unset in SetUp, so a fallback switch left in the environment of whoever runs
// the tests cannot change a fail-closed case. UpperCaseSwitchName shows that the upper-case name
// is read too.
const char *const FALLBACK_VARIABLES[] = {"brimbleton_allow_http_fallback", "BRIMBLETON_ALLOW_HTTP_FALLBACK"};

//===--------------------------------------------------------------------===//
// Records
//===--------------------------------------------------------------------===//

struct Record {
	// ERROR or INFO. PrintTo renders any other level as "INFO", so a wrong level is caught by the
	// EXPECT_EQ on level, not by the printed text.
	LogLevel level;
	std::string message;
};

// gtest finds this overload by argument-dependent lookup when it prints a Record. PrintToString in
// ExpectSame uses it, so a mismatch lists each record as "LEVEL message".
void PrintTo(const Record &record, std::ostream *out) {
	*out << (record.level == LogLevel::ERROR ? "ERROR " : "INFO ") << record.message;
}

//! The engine's own values, as every request and every WillGet record carry them
//! (the official DuckDB v1.4.1 engine for Linux x86-64, which the tests run on)
struct EngineValues {
	// These must match the engine the test binary links against. The header test compares them
	// with what goes on the wire, and WillGet puts them into every expected record.
	std::string version = "v1.4.1";
	std::string source_id = "b390a7c376";
	std::string platform = "linux_amd64";
};

//! WillGet: the attempt about to be made
Record WillGet(const std::string &path, const std::string &base, int attempt) {
	EngineValues engine;
	// The timeout is derived as attempt * 5, the same rule ReadTimeoutSeconds is tested for below.
	// For example, attempt 3 gives "(attempt=3, timeout=15, ...)".
	return {LogLevel::INFO, "Will get '" + path + "' from '" + base + "' (attempt=" + std::to_string(attempt) +
	                            ", timeout=" + std::to_string(attempt * 5) + ", duckdb-version=" + engine.version +
	                            ", duckdb-sourceid=" + engine.source_id + ", duckdb-platform=" + engine.platform + ")"};
}

//! TransportRetry: a transport error, tried again after `pause`
Record TransportRetry(const std::string &error_text, int attempt, const std::string &pause) {
	// The pause comes in as text because a transport pause is not always whole seconds. After a
	// connection timeout it is "500ms". TransportRetry(READ_ERROR, 1, "1s") gives "Failed to read
	// connection Error (timeout 5s, attempt 1), will retry after 1s".
	return {LogLevel::ERROR, error_text + " Error (timeout " + std::to_string(attempt * 5) + "s, attempt " +
	                             std::to_string(attempt) + "), will retry after " + pause};
}

//! StatusRetry: a 5xx answer, tried again after `attempt` seconds
Record StatusRetry(int status, int attempt) {
	// A 5xx pause is always `attempt` seconds. After attempt 3 the text reads "(timeout 15s,
	// attempt 3), will retry after 3s", so one number appears for both attempt and pause.
	return {LogLevel::ERROR, "HTTP Error " + std::to_string(status) + " (timeout " + std::to_string(attempt * 5) +
	                             "s, attempt " + std::to_string(attempt) + "), will retry after " +
	                             std::to_string(attempt) + "s"};
}

//! StatusFailure: the final failure by status code, with the body
Record StatusFailure(const std::string &url, int status, const std::string &body) {
	// The record carries the response body. The thrown exception (StatusFailureText) carries the
	// reason phrase instead, so a failing case is checked against both texts.
	return {LogLevel::ERROR, "HTTP Error when trying to fetch " + url + ": Status code " + std::to_string(status) +
	                             ". Response body: \"" + body + "\""};
}

//! Forbidden: the 403 answer
Record Forbidden(const std::string &url) {
	// The 403 record has no body and no status-code wording, unlike StatusFailure.
	return {LogLevel::ERROR, "HTTP Error when trying to fetch " + url + ": Received 403 Forbidden response"};
}

//! CertificateFallback: the plain-HTTP fallback after a failed certificate check
Record CertificateFallback(const std::string &https_url) {
	// Only the https URL is named here; the plain-HTTP URL shows up in the WillGet record that
	// follows.
	return {LogLevel::INFO, "SSL Host verification failed when trying to fetch '" + https_url +
	                            "'. Falling back to HTTP without token."};
}

//! Whether `message` is the TransportErrno record for `error_text`: "Error: <text>. errno=<n>: <strerror(n)>"
//! with n not 0
bool IsTransportErrno(const std::string &message, const std::string &error_text) {
	// The message must be exactly prefix + decimal errno + ": " + strerror of that errno, with
	// nothing after it.
	auto prefix = "Error: " + error_text + ". errno=";
	if (!StartsWith(message, prefix)) {
		return false;
	}
	auto rest = message.substr(prefix.size());
	size_t digits = 0;
	int number = 0;
	try {
		// stoi reads the leading number and stores in `digits` how many characters it used. It
		// throws if the text does not start with a number or the number does not fit an int; the
		// catch turns both cases into false.
		number = std::stoi(rest, &digits);
	} catch (const std::exception &) {
		return false;
	}
	// errno=0 is refused, and so is a strerror text that differs from this process's text for that
	// number. Any trailing text also makes the comparison fail.
	return number != 0 && rest.substr(digits) == std::string(": ") + std::strerror(number);
}

//===--------------------------------------------------------------------===//
// Outcome of a call
//===--------------------------------------------------------------------===//

struct Outcome {
	//! "returned", "IOException", "NotImplementedException", "out_of_range" or "other"
	std::string kind;
	//! The body returned, or the exception's raw message
	std::string text;
	// Set only for the two DuckDB exception kinds; it stays INVALID for a returned body, for
	// out_of_range and for "other".
	duckdb::ExceptionType type = duckdb::ExceptionType::INVALID;
};

// Turns every way out of download_url into a value, so one test can compare kinds. Handlers are
// tried in order, and the DuckDB exceptions also derive from std::exception (the token test sees
// InvalidInputException arrive as "other"). The two specific handlers must therefore stay above
// the std::exception one.
Outcome Download(const std::string &url, int32_t retry_501, const std::string &token, uint8_t attempt) {
	try {
		return {"returned", bk::download_url(url, retry_501, token, attempt)};
	} catch (const duckdb::IOException &ex) {
		// ErrorData gives the type and the message as thrown. That is what the tests compare,
		// rather than the formatted what() text.
		duckdb::ErrorData error(ex);
		return {"IOException", error.RawMessage(), error.Type()};
	} catch (const duckdb::NotImplementedException &ex) {
		duckdb::ErrorData error(ex);
		return {"NotImplementedException", error.RawMessage(), error.Type()};
	} catch (const std::out_of_range &ex) {
		return {"out_of_range", ex.what()};
	} catch (const std::exception &ex) {
		return {"other", ex.what()};
	}
}

//! The exception's message after a transport error at the last attempt
std::string TransportFailureText(const std::string &url, int attempt, const std::string &error_text) {
	// For example, attempt 5 with CONNECTION_ERROR gives Failed to download "<url>" (attempt 5):
	// Could not establish connection.
	return "Failed to download \"" + url + "\" (attempt " + std::to_string(attempt) + "): " + error_text;
}

//! The exception's message after a final status: the reason phrase, not the body
std::string StatusFailureText(const std::string &url, int status, const std::string &reason) {
	// For example, a 404 gives Failed to download "<url>". Status code "404": Not Found. The body
	// never appears in it.
	return "Failed to download \"" + url + "\". Status code \"" + std::to_string(status) + "\": " + reason;
}

Answer BrokenAnswer(Fault fault) {
	// Only the fault is set; status, body and headers keep their defaults.
	Answer answer;
	answer.fault = fault;
	return answer;
}

//===--------------------------------------------------------------------===//
// Fixture
//===--------------------------------------------------------------------===//

//! A recording sink registered for the test, and the fallback switch unset
class DownloadUrlTest : public ::testing::Test {
protected:
	void SetUp() override {
		// The base SetUp runs before any case-specific SetUp, which then sets the one variable it
		// needs. Each test therefore starts with the switch off under both names.
		for (auto name : FALLBACK_VARIABLES) {
			env.Unset(name);
		}
	}

	//! Everything the sink received, raw texts included
	std::vector<ReceivedRecord> RawRecords() {
		// Unlike Records, this neither parses nor checks, so it can prove that not even an
		// unparsable text was written.
		return sink->Received();
	}

	//! The records so far, each checked for the members every record of download_url has; a raw text
	//! among them fails the test
	std::vector<Record> Records() {
		std::vector<Record> result;
		// Each record must come from download_url and carry the fields ExpectWrittenByTheBootstrap
		// checks. A failed check is reported, but the record is still returned, so the order
		// comparisons that follow still run.
		for (auto &record : ParseRecords(sink->Received())) {
			EXPECT_EQ(record.json.at("loc.function"), "download_url") << record.text;
			ExpectWrittenByTheBootstrap(record);
			result.push_back({record.level, record.Message()});
		}
		return result;
	}

	//! The records, in order, with every TransportErrno record for `error_text` taken out (it depends on errno)
	std::vector<Record> RecordsWithoutErrno(const std::vector<std::string> &error_texts, size_t &errno_records) {
		// The errno record appears only when errno was set, and its text varies with errno.
		// Removing it lets the rest be compared exactly, and the count comes back through
		// `errno_records`, which is reset first.
		std::vector<Record> result;
		errno_records = 0;
		for (auto &record : Records()) {
			bool is_errno_record = false;
			for (auto &text : error_texts) {
				// A record is removed if it matches any of the texts. The reset cases pass several
				// because the reset can surface as different errors.
				is_errno_record =
				    is_errno_record || (record.level == LogLevel::ERROR && IsTransportErrno(record.message, text));
			}
			if (is_errno_record) {
				errno_records++;
			} else {
				result.push_back(record);
			}
		}
		return result;
	}

	void ExpectRecords(const std::vector<Record> &expected) {
		// Compares the whole list in order, so an extra, missing or reordered record fails the
		// test.
		ExpectSame(Records(), expected);
	}

	static void ExpectSame(const std::vector<Record> &actual, const std::vector<Record> &expected) {
		// ASSERT in a helper returns only from the helper. On a size mismatch the test goes on
		// without the per-record comparisons, which could index past the end.
		ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
		for (size_t i = 0; i < expected.size(); i++) {
			// Each mismatch names the index of its record.
			SCOPED_TRACE("record " + std::to_string(i));
			EXPECT_EQ(actual[i].level, expected[i].level) << actual[i].message;
			EXPECT_EQ(actual[i].message, expected[i].message);
		}
	}

	ScopedEnv env;
	// Declared after env, so the sink is destroyed first and env last.
	ScopedRecordingSink sink {"download_url_test"};
};

//===--------------------------------------------------------------------===//
// The request
//===--------------------------------------------------------------------===//

struct HeaderCase {
	const char *name;
	bool https;
	// The first case holds blanks to show they reach the header unchanged.
	std::string token;
	// True only for https with a non-empty token; over plain HTTP the token is never sent.
	bool token_sent;
};

void PrintTo(const HeaderCase &c, std::ostream *out) {
	*out << c.name;
}

const HeaderCase HEADER_CASES[] = {
    {"HttpsWithToken", true, "tok-123 with blanks", true},
    {"HttpsWithoutToken", true, "", false},
    {"HttpWithToken", false, "tok-123", false},
    {"HttpWithoutToken", false, "", false},
};

class DownloadUrlHeaderTest : public DownloadUrlTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(DownloadUrlHeaderTest, SendsTheEngineHeadersAndTheTokenOnlyOverHttps) {
	auto &c = GetParam();
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	// Built with ca.Server() the server speaks TLS with a certificate from the trusted CA;
	// otherwise it speaks plain HTTP. The CA is trusted in both branches, which does not matter
	// for HTTP.
	auto standin = c.https ? std::make_unique<HttpStandin>(ca.Server()) : std::make_unique<HttpStandin>();
	standin->Serve("/extension_version", "answer");
	auto url = standin->Url("/extension_version");

	// retry_501 = 0, attempt 1.
	auto outcome = Download(url, 0, c.token, 1);
	EXPECT_EQ(outcome.kind, "returned") << outcome.text;
	EXPECT_EQ(outcome.text, "answer");

	auto requests = standin->Requests();
	ASSERT_EQ(requests.size(), 1u);
	auto &request = requests[0];
	EXPECT_EQ(request.method, "GET");
	EXPECT_EQ(request.target, "/extension_version");
	EXPECT_EQ(request.scheme, c.https ? "https" : "http");

	EngineValues engine;
	EXPECT_EQ(request.Header("User-Agent"),
	          "DuckDB " + engine.version + " " + engine.source_id + " " + engine.platform + " Brimbleton Extension");
	EXPECT_EQ(request.Header("x-bk-duckdb-version"), engine.version);
	EXPECT_EQ(request.Header("x-bk-duckdb-sourceid"), engine.source_id);
	EXPECT_EQ(request.Header("x-bk-duckdb-platform"), engine.platform);

	// Our headers are exactly these, each once; the client library's user agent is not sent besides ours.
	std::vector<std::string> ours;
	size_t user_agents = 0;
	// Header names are compared in lower case because HTTP treats them case-insensitively and the
	// server may record them as sent.
	for (auto &header : request.headers) {
		std::string name = header.first;
		for (auto &ch : name) {
			ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
		}
		if (StartsWith(name, "x-bk-")) {
			ours.push_back(name);
		}
		// The user-agent count proves the client library's own User-Agent was replaced by ours,
		// not added next to it.
		user_agents += name == "user-agent";
	}
	std::vector<std::string> expected = {"x-bk-duckdb-platform", "x-bk-duckdb-sourceid", "x-bk-duckdb-version"};
	if (c.token_sent) {
		expected.push_back("x-bk-token");
	}
	// The order headers are sent in is not checked; after sorting, the expected list is
	// alphabetical, and "x-bk-token" sorts after the three engine headers.
	std::sort(ours.begin(), ours.end());
	EXPECT_EQ(ours, expected);
	EXPECT_EQ(user_agents, 1u);
	if (c.token_sent) {
		EXPECT_EQ(request.Header("x-bk-token"), c.token);
	}

	// Url("") is the scheme, host and port alone, which WillGet logs as the base, apart from the
	// path.
	ExpectRecords({WillGet("/extension_version", standin->Url(""), 1)});
}

INSTANTIATE_TEST_SUITE_P(Headers, DownloadUrlHeaderTest, ::testing::ValuesIn(HEADER_CASES),
                         [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

TEST_F(DownloadUrlTest, ExplicitPortAndQueryStayInBaseAndTarget) {
	HttpStandin standin;
	// The query string, percent escapes included, must reach the server as given, not decoded or
	// re-encoded.
	const std::string target = "/v1.4.1/linux_amd64/brimbleton_impl.2.0.duckdb_extension.gz?rev=a%20b&x=1";
	standin.Serve(target, "gz");
	standin.Serve("/", "root");

	// An explicit port written by hand, not taken from Url(), so the base is cut at the first "/"
	// after the host and the port stays in it.
	auto base = "http://127.0.0.1:" + std::to_string(standin.Port());
	EXPECT_EQ(Download(base + target, 1, "", 1).text, "gz");
	// A URL that ends in the "/" after the host asks for "/".
	EXPECT_EQ(Download(base + "/", 1, "", 1).text, "root");

	auto requests = standin.Requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].target, target);
	EXPECT_EQ(requests[0].Header("Host"), standin.HostPort());
	EXPECT_EQ(requests[1].target, "/");
	ExpectRecords({WillGet(target, base, 1), WillGet("/", base, 1)});
}

struct RefusedUrlCase {
	// The case name, which also names the gtest instance.
	const char *name;
	//! The URL; "{}" stands for 127.0.0.1 and the stand-in's port
	std::string url;
	// Either "IOException" or "out_of_range".
	std::string kind;
};

void PrintTo(const RefusedUrlCase &c, std::ostream *out) {
	*out << c.name;
}

const RefusedUrlCase REFUSED_URL_CASES[] = {
    {"UpperCaseScheme", "HTTP://{}/x", "IOException"},
    {"MixedCaseHttpsScheme", "Https://{}/x", "IOException"},
    {"FtpScheme", "ftp://{}/x", "IOException"},
    {"NoScheme", "{}/x", "IOException"},
    {"SchemeWithoutSlashes", "http:{}/x", "IOException"},
    {"EmptyUrl", "", "IOException"},
    {"HttpWithoutPath", "http://{}", "out_of_range"},
    {"HttpsWithoutPath", "https://{}", "out_of_range"},
    {"HttpsWithQueryButNoSlash", "https://{}?x=1", "out_of_range"},
    {"SchemeOnly", "http://", "out_of_range"},
};

class DownloadUrlRefusedTest : public DownloadUrlTest, public ::testing::WithParamInterface<RefusedUrlCase> {};

TEST_P(DownloadUrlRefusedTest, FailsBeforeAnyRequestOrRecord) {
	auto &c = GetParam();
	HttpStandin standin;
	standin.Serve("/x", "x");
	auto url = c.url;
	// Only the first "{}" is replaced; each URL holds at most one.
	auto at = url.find("{}");
	if (at != std::string::npos) {
		url.replace(at, 2, standin.HostPort());
	}

	// A non-empty token is passed, so the refusal is shown to come before anything is sent with
	// it.
	auto outcome = Download(url, 0, "token", 1);
	EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
	if (c.kind == "IOException") {
		// The message repeats the URL as given, even when it is empty.
		EXPECT_EQ(outcome.text, "Only http(s) urls are supported. Got " + url);
		EXPECT_EQ(outcome.type, duckdb::ExceptionType::IO);
	}
	// No connection and not even an unparsable log text: the URL is refused before the first
	// WillGet.
	EXPECT_EQ(standin.AcceptedConnections(), 0u);
	EXPECT_TRUE(RawRecords().empty());
}

INSTANTIATE_TEST_SUITE_P(Urls, DownloadUrlRefusedTest, ::testing::ValuesIn(REFUSED_URL_CASES),
                         [](const ::testing::TestParamInfo<RefusedUrlCase> &info) {
	                         return std::string(info.param.name);
                         });

//===--------------------------------------------------------------------===//
// Answers that end the call at once
//===--------------------------------------------------------------------===//

struct StatusCase {
	const char *name;
	Answer answer;
	// Passed to download_url; the 403 and non-5xx cases use both 0 and 1 to show it does not
	// change their outcome.
	int32_t retry_501;
	//! "returned", "IOException" or "NotImplementedException"
	std::string kind;
	//! The body returned or the exception's message; "{url}" stands for the URL
	std::string text;
	//! What follows the WillGet record: "none", "status_failure" or "forbidden"
	std::string record;
};

void PrintTo(const StatusCase &c, std::ostream *out) {
	*out << c.name;
}

// The explicit length of 16 keeps the embedded NUL bytes, which the const char* constructor would
// cut at the first NUL.
const std::string BINARY_BODY = std::string("\x1f\x8b\x08\0\xff\xfe\r\n\0 \x80 end", 16);

std::string PlatformText() {
	// The 403 message names the platform from the running engine, so the expected text takes it at
	// run time.
	return duckdb::DuckDB::Platform();
}

// Only 200 returns a body. Every other status outside 5xx fails on the first answer, 1xx, 204 and
// redirects included, and the exception uses the reason phrase the server sent, even a custom or
// empty one. A 501 with retry_501 = 0 becomes NotImplementedException, whose message is the body
// verbatim, printf-style markers included.
const StatusCase STATUS_CASES[] = {
    {"Ok", MakeAnswer(200, R"({"extensionVersion":"1.2.3"})"), 0, "returned", R"({"extensionVersion":"1.2.3"})",
     "none"},
    {"OkBinaryBody", MakeAnswer(200, BINARY_BODY), 1, "returned", BINARY_BODY, "none"},
    {"OkEmptyBody", MakeAnswer(200, ""), 0, "returned", "", "none"},
    {"OkWithAnotherReason", MakeAnswer(200, "fine", std::string("Whatever")), 0, "returned", "fine", "none"},
    {"NoContent", MakeAnswer(204, ""), 0, "IOException", StatusFailureText("{url}", 204, "No Content"), "status_failure"},
    {"MovedIsNotFollowed", MakeAnswer(301, "moved", std::string("Gone Elsewhere")), 0, "IOException",
     StatusFailureText("{url}", 301, "Gone Elsewhere"), "status_failure"},
    {"FoundWithEmptyReason", MakeAnswer(302, "", std::string()), 1, "IOException", StatusFailureText("{url}", 302, ""),
     "status_failure"},
    {"NotFound", MakeAnswer(404, "no such thing"), 0, "IOException", StatusFailureText("{url}", 404, "Not Found"), "status_failure"},
    {"Teapot", MakeAnswer(418, "short and stout", std::string("I'm a teapot")), 1, "IOException",
     StatusFailureText("{url}", 418, "I'm a teapot"), "status_failure"},
    {"Informational", MakeAnswer(199, "odd", std::string("Odd")), 0, "IOException", StatusFailureText("{url}", 199, "Odd"),
     "status_failure"},
    {"ForbiddenVersionRequest", MakeAnswer(403, "denied"), 0, "IOException",
     "Brimbleton extension is not available for this DuckDB version (v1.4.1) and platform ({platform})", "forbidden"},
    {"ForbiddenDownload", MakeAnswer(403, "denied"), 1, "IOException",
     "Brimbleton extension is not available for this DuckDB version (v1.4.1) and platform ({platform})", "forbidden"},
    {"NotImplementedBodyIsTheMessage", MakeAnswer(501, "no %s for %d here"), 0, "NotImplementedException",
     "no %s for %d here", "none"},
    {"NotImplementedEmptyBody", MakeAnswer(501, ""), 0, "NotImplementedException", "", "none"},
};

class DownloadUrlStatusTest : public DownloadUrlTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DownloadUrlStatusTest, OneRequestThenTheBodyOrTheException) {
	auto &c = GetParam();
	HttpStandin standin;
	Answer answer = c.answer;
	// A redirect also gets a Location header pointing at a path the server does serve. A followed
	// redirect would return "followed" instead of failing, and would show up as a second request.
	if (c.answer.status == 301 || c.answer.status == 302) {
		answer.headers.emplace_back("Location", standin.Url("/elsewhere"));
		standin.Serve("/elsewhere", "followed");
	}
	standin.Script("/file", {answer});
	auto url = standin.Url("/file");
	auto expected_text = c.text;
	// Each placeholder is replaced once, at its first occurrence.
	for (auto placeholder :
	     {std::make_pair(std::string("{url}"), url), std::make_pair(std::string("{platform}"), PlatformText())}) {
		auto at = expected_text.find(placeholder.first);
		if (at != std::string::npos) {
			expected_text.replace(at, placeholder.first.size(), placeholder.second);
		}
	}

	// Always attempt 1, yet every case expects exactly one request: none of these answers leads to
	// a retry.
	auto outcome = Download(url, c.retry_501, "", 1);
	EXPECT_EQ(outcome.kind, c.kind);
	EXPECT_TRUE(outcome.text == expected_text) << "got: " << outcome.text << "\nwanted: " << expected_text;
	if (c.kind == "IOException") {
		EXPECT_EQ(outcome.type, duckdb::ExceptionType::IO);
	} else if (c.kind == "NotImplementedException") {
		EXPECT_EQ(outcome.type, duckdb::ExceptionType::NOT_IMPLEMENTED);
	}

	ASSERT_TRUE(standin.WaitForRequests(1, 0ms));
	auto requests = standin.Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].target, "/file");

	std::vector<Record> expected = {WillGet("/file", standin.Url(""), 1)};
	if (c.record == "status_failure") {
		// The record quotes the body the server sent, while the exception above has the reason
		// phrase.
		expected.push_back(StatusFailure(url, c.answer.status, c.answer.body));
	} else if (c.record == "forbidden") {
		expected.push_back(Forbidden(url));
	}
	ExpectRecords(expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, DownloadUrlStatusTest, ::testing::ValuesIn(STATUS_CASES),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

TEST_F(DownloadUrlTest, BinaryBodyOfAMegabyteArrivesByteForByte) {
	// 1 << 20 = 1048576 bytes.
	std::string body(1 << 20, '\0');
	uint32_t state = 7;
	for (auto &byte : body) {
		// A fixed recurrence from seed 7, so every run sends the same bytes, with NULs, CR and LF
		// among them. Each byte takes bits 16 to 23 of the state.
		state = state * 1103515245u + 12345u;
		byte = static_cast<char>(state >> 16);
	}
	HttpStandin standin;
	standin.Serve("/big.gz", body);
	auto outcome = Download(standin.Url("/big.gz"), 1, "", 1);
	ASSERT_EQ(outcome.kind, "returned") << outcome.text;
	EXPECT_EQ(outcome.text.size(), body.size());
	// Compared with == so that a failure does not print a megabyte of bytes.
	EXPECT_TRUE(outcome.text == body);
}

//===--------------------------------------------------------------------===//
// Retries
//===--------------------------------------------------------------------===//

struct RetryCase {
	const char *name;
	int status;
	// 500 and 503 are retried with retry_501 = 0. 501 is retried only when retry_501 is nonzero;
	// with 0 it ends in NotImplementedException, as STATUS_CASES show.
	int32_t retry_501;
};

void PrintTo(const RetryCase &c, std::ostream *out) {
	*out << c.name;
}

const RetryCase RETRY_CASES[] = {
    {"InternalServerError", 500, 0},
    {"ServiceUnavailable", 503, 0},
    {"NotImplementedWhenRetried", 501, 1},
};

class DownloadUrlRetryTest : public DownloadUrlTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(DownloadUrlRetryTest, ServerErrorThenOkSucceedsAtTheSecondAttemptAfterOneSecond) {
	auto &c = GetParam();
	HttpStandin standin;
	standin.Script("/file", {MakeAnswer(c.status, "busy"), MakeAnswer(200, "content")});
	auto url = standin.Url("/file");

	auto outcome = Download(url, c.retry_501, "", 1);
	EXPECT_EQ(outcome.kind, "returned") << outcome.text;
	EXPECT_EQ(outcome.text, "content");

	auto requests = standin.Requests();
	ASSERT_EQ(requests.size(), 2u);
	// Measured between arrivals at the server, so the gap holds the pause plus one request round
	// trip. That is why the pause is checked only as at least 1 s and not far above.
	auto pause = requests[1].arrival - requests[0].arrival;
	EXPECT_GE(pause, 1000ms);
	EXPECT_LT(pause, 1000ms + LATE_BY_AT_MOST);
	ExpectRecords(
	    {WillGet("/file", standin.Url(""), 1), StatusRetry(c.status, 1), WillGet("/file", standin.Url(""), 2)});
}

INSTANTIATE_TEST_SUITE_P(Statuses, DownloadUrlRetryTest, ::testing::ValuesIn(RETRY_CASES),
                         [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

TEST_F(DownloadUrlTest, ServerErrorAtTheFifthAttemptIsFinal) {
	HttpStandin standin;
	// One scripted answer covers the call; at attempt 5 no further request is made.
	standin.Script("/file", {MakeAnswer(500, "still down")});
	auto url = standin.Url("/file");

	// 5 is MAX_DOWNLOAD_ATTEMPTS, so a 5xx here is final: no StatusRetry and no pause.
	auto outcome = Download(url, 1, "", 5);
	EXPECT_EQ(outcome.kind, "IOException");
	EXPECT_EQ(outcome.text, StatusFailureText(url, 500, "Internal Server Error"));
	EXPECT_EQ(standin.Requests().size(), 1u);
	ExpectRecords({WillGet("/file", standin.Url(""), 5), StatusFailure(url, 500, "still down")});
}

//! The cases that sit through the whole retry schedule (about ten seconds)
class DownloadUrlSlowTest : public DownloadUrlTest {};

// The whole schedule: five attempts with growing read timeouts and pauses of 1, 2, 3 and 4 s.
TEST_F(DownloadUrlSlowTest, ServerErrorStormRunsTheWholeScheduleThenFails) {
	HttpStandin standin;
	// The single scripted 500 answers all five requests, as the count of five and the final 500
	// show.
	standin.Script("/extension_version", {MakeAnswer(500, "overloaded")});
	auto url = standin.Url("/extension_version");
	auto base = standin.Url("");

	auto start = Clock::now();
	// retry_501 = 0 does not stop 500 from being retried.
	auto outcome = Download(url, 0, "token", 1);
	auto elapsed = Clock::now() - start;
	EXPECT_EQ(outcome.kind, "IOException");
	EXPECT_EQ(outcome.text, StatusFailureText(url, 500, "Internal Server Error"));

	auto requests = standin.Requests();
	ASSERT_EQ(requests.size(), 5u);
	for (size_t i = 1; i < requests.size(); i++) {
		SCOPED_TRACE("pause before attempt " + std::to_string(i + 1));
		auto pause = requests[i].arrival - requests[i - 1].arrival;
		// The pause before attempt i+1 is i seconds, so the gaps are at least 1, 2, 3 and 4 s.
		EXPECT_GE(pause, std::chrono::seconds(i));
		EXPECT_LT(pause, std::chrono::seconds(i) + LATE_BY_AT_MOST);
	}
	// 1 + 2 + 3 + 4 = 10 s of pauses at the least, plus the requests themselves.
	EXPECT_GE(elapsed, 10s);

	ExpectRecords({WillGet("/extension_version", base, 1), StatusRetry(500, 1), WillGet("/extension_version", base, 2),
	               StatusRetry(500, 2), WillGet("/extension_version", base, 3), StatusRetry(500, 3),
	               WillGet("/extension_version", base, 4), StatusRetry(500, 4), WillGet("/extension_version", base, 5),
	               StatusFailure(url, 500, "overloaded")});
	auto records = Records();
	// Records 1 and 7 are StatusRetry for attempts 1 and 4 (WillGet and StatusRetry alternate), so
	// the first and last pauses are also checked by their spelled-out text.
	ASSERT_EQ(records.size(), 10u);
	EXPECT_TRUE(EndsWith(records[1].message, "), will retry after 1s"));
	EXPECT_TRUE(EndsWith(records[7].message, "), will retry after 4s"));
}

//===--------------------------------------------------------------------===//
// Transport errors
//===--------------------------------------------------------------------===//

TEST_F(DownloadUrlTest, PeerClosingWithoutAnswerIsTriedAgainAfterOneSecond) {
	HttpStandin standin;
	// The first connection is closed without an answer; the client reports this as a read error.
	standin.Script("/file", {BrokenAnswer(Fault::CloseWithoutAnswer), MakeAnswer(200, "second time lucky")});
	auto url = standin.Url("/file");

	auto outcome = Download(url, 1, "", 1);
	EXPECT_EQ(outcome.kind, "returned") << outcome.text;
	EXPECT_EQ(outcome.text, "second time lucky");

	auto requests = standin.Requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_GE(requests[1].arrival - requests[0].arrival, 1000ms);
	EXPECT_LT(requests[1].arrival - requests[0].arrival, 1000ms + LATE_BY_AT_MOST);

	size_t errno_records = 0;
	auto records = RecordsWithoutErrno({READ_ERROR}, errno_records);
	// Zero or one errno record, depending on whether errno was set when the read failed.
	EXPECT_LE(errno_records, 1u);
	ExpectSame(records, {WillGet("/file", standin.Url(""), 1), TransportRetry(READ_ERROR, 1, "1s"),
	                     WillGet("/file", standin.Url(""), 2)});
	// The TransportErrno record, when errno was set, comes right before TransportRetry.
	if (errno_records == 1) {
		// Right after WillGet and before TransportRetry, i.e. at index 1 of the unfiltered list.
		EXPECT_TRUE(IsTransportErrno(Records()[1].message, READ_ERROR)) << Records()[1].message;
	}
}

TEST_F(DownloadUrlTest, TransportErrorAtTheFifthAttemptIsFinal) {
	// Bound but not listening: the port stays ours, and connecting to it is refused.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// The zeroed sockaddr_in below leaves port 0, so bind gets a free port from the kernel and
	// getsockname reads back which one.
	ASSERT_GE(fd, 0);
	sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	// No listen() follows, so a connect to this port is refused. Holding fd keeps the port from
	// going to another socket until the call is over.
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
	ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
	auto base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
	auto url = base + "/extension_version";

	// Attempt 5: the refused connection is final, so the test takes no pause.
	auto outcome = Download(url, 0, "", 5);
	close(fd);
	EXPECT_EQ(outcome.kind, "IOException");
	EXPECT_EQ(outcome.text, TransportFailureText(url, 5, CONNECTION_ERROR));

	// WillGet, then TransportErrno only when errno was set; no TransportRetry, since no attempt follows.
	size_t errno_records = 0;
	auto records = RecordsWithoutErrno({CONNECTION_ERROR}, errno_records);
	EXPECT_LE(errno_records, 1u);
	// No TransportRetry at the last attempt; the only other record allowed is the errno one.
	ExpectSame(records, {WillGet("/extension_version", base, 5)});
}

TEST_F(DownloadUrlTest, PeerClosingAtTheFifthAttemptEndsWithTheErrorText) {
	HttpStandin standin;
	// The server starts an answer and closes before the body is complete.
	standin.Script("/file", {BrokenAnswer(Fault::CloseMidBody)});
	auto url = standin.Url("/file");

	auto outcome = Download(url, 1, "", 5);
	EXPECT_EQ(outcome.kind, "IOException");
	EXPECT_EQ(outcome.text, TransportFailureText(url, 5, READ_ERROR));
	EXPECT_EQ(standin.Requests().size(), 1u);
	size_t errno_records = 0;
	ExpectSame(RecordsWithoutErrno({READ_ERROR}, errno_records), {WillGet("/file", standin.Url(""), 5)});
}

TEST(DownloadPolicy, ReadTimeoutGrowsByFiveSecondsPerAttempt) {
	// Timeout = 5 * attempt, for attempts 1 to MAX_DOWNLOAD_ATTEMPTS (5).
	EXPECT_EQ(bk::ReadTimeoutSeconds(1), 5);
	EXPECT_EQ(bk::ReadTimeoutSeconds(2), 10);
	EXPECT_EQ(bk::ReadTimeoutSeconds(3), 15);
	EXPECT_EQ(bk::ReadTimeoutSeconds(4), 20);
	EXPECT_EQ(bk::ReadTimeoutSeconds(5), 25);
	EXPECT_EQ(bk::MAX_DOWNLOAD_ATTEMPTS, 5);
}

TEST(DownloadPolicy, TransportPauseIsAttemptSecondsOrHalfASecondAfterAConnectionTimeout) {
	struct Case {
		int attempt;
		bool connection_timed_out;
		std::chrono::milliseconds pause;
		const char *text;
	};
	const Case cases[] = {
	    {1, false, 1000ms, "1s"},  {2, false, 2000ms, "2s"},  {3, false, 3000ms, "3s"},  {4, false, 4000ms, "4s"},
	    {1, true, 500ms, "500ms"}, {2, true, 500ms, "500ms"}, {3, true, 500ms, "500ms"}, {4, true, 500ms, "500ms"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.attempt) + (c.connection_timed_out ? " timed out" : " other error"));
		auto pause = bk::TransportRetryPause(static_cast<uint8_t>(c.attempt), c.connection_timed_out);
		EXPECT_EQ(pause, c.pause);
		EXPECT_EQ(bk::PauseText(pause), c.text);
	}
}

TEST(DownloadPolicy, PauseTextIsWholeSecondsFromOneSecondUpElseMilliseconds) {
	struct Case {
		std::chrono::milliseconds pause;
		const char *text;
	};
	// At or above 1000 ms the text is whole seconds, rounded down, so 1500 ms reads "1s". Below
	// that it is milliseconds, 0 included.
	const Case cases[] = {{0ms, "0ms"},   {1ms, "1ms"},   {500ms, "500ms"}, {999ms, "999ms"},
	                      {1000ms, "1s"}, {1500ms, "1s"}, {4000ms, "4s"},   {10000ms, "10s"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.pause.count());
		EXPECT_EQ(bk::PauseText(c.pause), c.text);
	}
}

//===--------------------------------------------------------------------===//
// A peer that resets the connection under the request
//===--------------------------------------------------------------------===//

struct ResetCase {
	const char *name;
	// Where the server resets: right at accept, or once the request has been read.
	ConnectionFault fault;
	// Whether the server speaks TLS.
	bool https;
	//! The error texts the reset may show as: it races with the client's connection set-up and write
	std::vector<std::string> error_texts;
};

void PrintTo(const ResetCase &c, std::ostream *out) {
	*out << c.name;
}

// A reset at accept may be seen while connecting, on the TLS handshake, or on the first read or
// write. A reset after the request has been read is seen only as a read error.
const ResetCase RESET_CASES[] = {
    {"AtAcceptOverHttp", ConnectionFault::ResetAtAccept, false, {CONNECTION_ERROR, READ_ERROR, WRITE_ERROR}},
    {"AtAcceptOverHttps", ConnectionFault::ResetAtAccept, true, {CONNECTION_ERROR, SSL_CONNECTION_ERROR}},
    {"OnRequestOverHttp", ConnectionFault::ResetOnRequest, false, {READ_ERROR}},
    // The TLS client's close notification then goes to the reset peer: SIGPIPE, unless kept away.
    {"OnRequestOverHttps", ConnectionFault::ResetOnRequest, true, {READ_ERROR}},
};

class DownloadUrlResetTest : public DownloadUrlTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(DownloadUrlResetTest, ProcessSurvivesAndTheNextAttemptSucceeds) {
	auto &c = GetParam();
	// Nothing in this process may hide a SIGPIPE: it would end the test program.
	ASSERT_TRUE(SigpipeKillsThisProcess());
	ASSERT_FALSE(SigpipeBlockedInThisThread());
	ASSERT_FALSE(SigpipePending());

	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	auto standin = c.https ? std::make_unique<HttpStandin>(ca.Server()) : std::make_unique<HttpStandin>();
	standin->Serve("/extension_version", "after the reset");
	// Only the first connection is cut; the second is served.
	standin->CutConnections(c.fault, 1);
	auto url = standin->Url("/extension_version");

	auto outcome = Download(url, 0, "token", 1);
	EXPECT_EQ(outcome.kind, "returned") << outcome.text;
	EXPECT_EQ(outcome.text, "after the reset");

	// Still alive, SIGPIPE neither left pending nor left blocked.
	EXPECT_FALSE(SigpipePending());
	EXPECT_FALSE(SigpipeBlockedInThisThread());
	// Two connections but one recorded request: the cut connection's request is not recorded.
	EXPECT_EQ(standin->AcceptedConnections(), 2u);
	auto requests = standin->Requests();
	ASSERT_EQ(requests.size(), 1u);
	// The token goes only over https.
	EXPECT_EQ(requests[0].Header("x-bk-token"), c.https ? "token" : "");

	// WillGet, TransportErrno (when errno was set), TransportRetry and WillGet again; TransportRetry names
	// the error the reset caused.
	size_t errno_records = 0;
	auto records = RecordsWithoutErrno(c.error_texts, errno_records);
	EXPECT_LE(errno_records, 1u);
	// After the errno record is removed, exactly WillGet 1, TransportRetry and WillGet 2 remain.
	ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
	auto base = standin->Url("");
	ExpectSame({records[0], records[2]},
	           {WillGet("/extension_version", base, 1), WillGet("/extension_version", base, 2)});
	bool known_error = false;
	for (auto &text : c.error_texts) {
		// The retry record must match one of the texts the case allows, always with attempt 1 and
		// a 1 s pause.
		known_error = known_error || records[1].message == TransportRetry(text, 1, "1s").message;
	}
	EXPECT_TRUE(known_error) << records[1].message;
	EXPECT_EQ(records[1].level, LogLevel::ERROR);
}

INSTANTIATE_TEST_SUITE_P(Resets, DownloadUrlResetTest, ::testing::ValuesIn(RESET_CASES),
                         [](const ::testing::TestParamInfo<ResetCase> &info) { return std::string(info.param.name); });

TEST_F(DownloadUrlTest, ResetAtEveryAttemptOverHttpsEndsInTheTransportException) {
	ASSERT_TRUE(SigpipeKillsThisProcess());
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	HttpStandin standin(ca.Server());
	standin.Serve("/file", "never");
	// 100 cuts, more than any number of attempts, so every connection is reset.
	standin.CutConnections(ConnectionFault::ResetOnRequest, 100);
	auto url = standin.Url("/file");

	// At attempt 5 the reset on the only attempt is final, so the test takes no pause.
	auto outcome = Download(url, 1, "", 5);
	EXPECT_EQ(outcome.kind, "IOException");
	EXPECT_EQ(outcome.text, TransportFailureText(url, 5, READ_ERROR));
	EXPECT_FALSE(SigpipePending());
	EXPECT_FALSE(SigpipeBlockedInThisThread());
}

//===--------------------------------------------------------------------===//
// Server certificates
//===--------------------------------------------------------------------===//

TEST_F(DownloadUrlTest, TrustedCertificateCarriesTheToken) {
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	HttpStandin standin(ca.Server());
	standin.Serve("/extension_version", R"({"extensionVersion":"1.0"})");

	auto outcome = Download(standin.Url("/extension_version"), 0, "secret", 1);
	EXPECT_EQ(outcome.kind, "returned") << outcome.text;
	EXPECT_EQ(outcome.text, R"({"extensionVersion":"1.0"})");
	auto requests = standin.Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].scheme, "https");
	// With a verified certificate the token is sent unchanged.
	EXPECT_EQ(requests[0].Header("x-bk-token"), "secret");
	ExpectRecords({WillGet("/extension_version", standin.Url(""), 1)});
}

TEST_F(DownloadUrlTest, TokenWithLineBreakOrNulIsNeverSent) {
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	HttpStandin standin(ca.Server());
	standin.Serve("/extension_version", R"({"extensionVersion":"1.0"})");

	// The NUL token needs its explicit length of 3, or it would end after "a". CR alone, LF alone
	// and CRLF are tested separately.
	for (auto token : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
	                   std::string("a\0b", 3)}) {
		SCOPED_TRACE(::testing::PrintToString(token));
		auto outcome = Download(standin.Url("/extension_version"), 0, token, 1);
		// InvalidInputException has no handler of its own in Download, so it arrives as "other"
		// with its what() text.
		EXPECT_EQ(outcome.kind, "other");
		EXPECT_EQ(outcome.text, duckdb::InvalidInputException(
		                            "The brimbleton access token holds a line break or a NUL byte; it is not sent")
		                            .what());
		// the message does not echo the token
		EXPECT_EQ(outcome.text.find("Injected"), std::string::npos);
	}
	// Refused before connecting: no request and no connection for any of the four tokens.
	EXPECT_TRUE(standin.Requests().empty());
	EXPECT_EQ(standin.AcceptedConnections(), 0u);
}

struct CertificateCase {
	const char *name;
	//! Which certificate the stand-in serves: "untrusted" (self-signed) or "wrong_host"
	std::string certificate;
	//! Values of the fallback switch: name and value; empty: unset
	std::vector<std::pair<std::string, std::string>> fallback;
	// The attempt number passed to download_url; it must be kept in every record and in the
	// exception text.
	int attempt;
};

void PrintTo(const CertificateCase &c, std::ostream *out) {
	*out << c.name;
}

const CertificatePair &PickCertificate(const TestCertificateAuthority &ca, const std::string &which) {
	// Any value but "untrusted" picks the wrong-host certificate.
	return which == "untrusted" ? ca.Untrusted() : ca.WrongHost();
}

// Unset (from the base SetUp) and "0" both leave the fallback off. At attempt 1 or 3 alike, a
// certificate that fails to verify ends the call.
const CertificateCase FAIL_CLOSED_CASES[] = {
    {"SelfSigned", "untrusted", {}, 1},
    {"WrongHost", "wrong_host", {}, 1},
    {"SelfSignedAtAttemptThree", "untrusted", {}, 3},
    // which values switch it on is GetEnvBool's table (env_test): unset above, one off here
    {"SwitchOff", "untrusted", {{"brimbleton_allow_http_fallback", "0"}}, 1},
};

//! The case's fallback switch set, a test CA this process trusts, and a stand-in that speaks TLS with the
//! case's failing certificate and plain HTTP on the same port
class DownloadUrlCertificateTest : public DownloadUrlTest, public ::testing::WithParamInterface<CertificateCase> {
protected:
	void SetUp() override {
		// The base SetUp unsets both names first, so the case's own value is the only one set.
		DownloadUrlTest::SetUp();
		for (auto &variable : GetParam().fallback) {
			env.Set(variable.first, variable.second);
		}
		// The second argument makes the server answer plain HTTP on the same port as TLS, so a
		// fallback request can reach it.
		standin = std::make_unique<HttpStandin>(PickCertificate(ca, GetParam().certificate), true);
		standin->Serve("/extension_version", R"({"extensionVersion":"1.0"})");
	}

	TestCertificateAuthority ca;
	// Declared after ca and so built after it, because it reads ca.CaFile(); swapping the two
	// lines would use ca before it is constructed.
	ScopedCertFileTrust trust {ca.CaFile()};
	std::unique_ptr<HttpStandin> standin;
};

class DownloadUrlFailClosedTest : public DownloadUrlCertificateTest {};

TEST_P(DownloadUrlFailClosedTest, UnverifiedCertificateEndsTheCallWithoutRequestOrRetry) {
	auto &c = GetParam();
	auto url = standin->Url("/extension_version");

	// The token is passed, yet no request is made at all, so it never leaves over an unverified
	// connection.
	auto outcome = Download(url, 0, "secret", static_cast<uint8_t>(c.attempt));
	EXPECT_EQ(outcome.kind, "IOException");
	EXPECT_EQ(outcome.type, duckdb::ExceptionType::IO);
	EXPECT_EQ(outcome.text, TransportFailureText(url, c.attempt, SSL_VERIFICATION_ERROR));

	// The handshake was the only contact: no request, neither over TLS nor over plain HTTP, and no
	// second connection, so no retry (and no pause before one).
	EXPECT_TRUE(standin->Requests().empty());
	// One connection, used for the handshake alone. A retry would have opened a second one, even
	// at attempt 1 of 5.
	EXPECT_EQ(standin->AcceptedConnections(), 1u);

	auto records = Records();
	ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
	ExpectSame({records[0]}, {WillGet("/extension_version", standin->Url(""), c.attempt)});
	EXPECT_EQ(records[1].level, LogLevel::ERROR);
	EXPECT_NE(records[1].message.find(url), std::string::npos) << records[1].message;
	// Only the URL and the phrase "could not be verified" are required in the error record; the
	// rest of its wording is left open.
	EXPECT_NE(records[1].message.find("could not be verified"), std::string::npos) << records[1].message;
}

INSTANTIATE_TEST_SUITE_P(Certificates, DownloadUrlFailClosedTest, ::testing::ValuesIn(FAIL_CLOSED_CASES),
                         [](const ::testing::TestParamInfo<CertificateCase> &info) {
	                         return std::string(info.param.name);
                         });

// Both spellings of the name turn the fallback on, as do the values "1", "true" and "TRUE".
const CertificateCase FALLBACK_CASES[] = {
    {"SelfSignedSwitchOne", "untrusted", {{"brimbleton_allow_http_fallback", "1"}}, 1},
    {"WrongHostSwitchTrue", "wrong_host", {{"brimbleton_allow_http_fallback", "true"}}, 1},
    {"UpperCaseSwitchName", "untrusted", {{"BRIMBLETON_ALLOW_HTTP_FALLBACK", "TRUE"}}, 1},
    {"AtAttemptThree", "untrusted", {{"brimbleton_allow_http_fallback", "1"}}, 3},
};

class DownloadUrlFallbackTest : public DownloadUrlCertificateTest {};

TEST_P(DownloadUrlFallbackTest, SameRequestOverPlainHttpOnTheSamePortWithoutToken) {
	auto &c = GetParam();
	// A query is added, to show it is carried over to the plain request.
	auto https_url = standin->Url("/extension_version?x=1");
	auto http_base = "http://" + standin->HostPort();

	auto outcome = Download(https_url, 0, "secret", static_cast<uint8_t>(c.attempt));
	EXPECT_EQ(outcome.kind, "returned") << outcome.text;
	EXPECT_EQ(outcome.text, R"({"extensionVersion":"1.0"})");

	auto requests = standin->Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].scheme, "http");
	EXPECT_EQ(requests[0].target, "/extension_version?x=1");
	// The fallback keeps host, port, path and query and changes only the scheme.
	EXPECT_EQ(requests[0].Header("Host"), standin->HostPort());
	// No token over plain HTTP, although "secret" was passed.
	EXPECT_FALSE(requests[0].HasHeader("x-bk-token"));
	// The engine headers are still sent, with the running library's version.
	EXPECT_EQ(requests[0].Header("x-bk-duckdb-version"), duckdb::DuckDB::LibraryVersion());

	// The plain request is no retry: it keeps the attempt number, and no TransportRetry record (the
	// only way to a pause) comes between the two requests.
	ExpectRecords({WillGet("/extension_version?x=1", standin->Url(""), c.attempt), CertificateFallback(https_url),
	               WillGet("/extension_version?x=1", http_base, c.attempt)});
}

INSTANTIATE_TEST_SUITE_P(Certificates, DownloadUrlFallbackTest, ::testing::ValuesIn(FALLBACK_CASES),
                         [](const ::testing::TestParamInfo<CertificateCase> &info) {
	                         return std::string(info.param.name);
                         });

TEST_F(DownloadUrlTest, FallbackAtTheFifthAttemptGetsNoSixth) {
	// Lower-case name with value "1" turns the fallback on.
	env.Set("brimbleton_allow_http_fallback", "1");
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	// An untrusted certificate, with plain HTTP on the same port.
	HttpStandin standin(ca.Untrusted(), true);
	standin.Script("/file", {MakeAnswer(500, "plain and broken")});
	auto https_url = standin.Url("/file");
	auto http_url = "http://" + standin.HostPort() + "/file";

	// At attempt 5 the fallback request is the last one: the 500 it gets is final, and no sixth
	// attempt follows.
	auto outcome = Download(https_url, 1, "secret", 5);
	EXPECT_EQ(outcome.kind, "IOException");
	// The exception names the plain-HTTP URL the status came from, not the https URL that was
	// asked for.
	EXPECT_EQ(outcome.text, StatusFailureText(http_url, 500, "Internal Server Error"));
	auto requests = standin.Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].scheme, "http");
	ExpectRecords({WillGet("/file", standin.Url(""), 5), CertificateFallback(https_url),
	               WillGet("/file", "http://" + standin.HostPort(), 5),
	               StatusFailure(http_url, 500, "plain and broken")});
}

} // namespace
