// The stand-ins, exercised with the client the bootstrap uses: DuckDB's copy of cpp-httplib
// with OpenSSL. What the stand-in sends must be what that client reads.

#include "http_standin.hpp"

#include "support/files.hpp"
#include "support/sigpipe.hpp"
#include "support/temp_directory.hpp"

#include "duckdb/common/gzip_file_system.hpp"
#include "httplib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace httplib = duckdb_httplib_openssl;
using namespace std::chrono_literals;
using bk::test::Answer;
using bk::test::CertificatePair;
using bk::test::ConnectionFault;
using bk::test::Fault;
using bk::test::HttpStandin;
using bk::test::MakeAnswer;
using bk::test::ReceivedRequest;
using bk::test::ScopedCertFileTrust;
using bk::test::SigpipeKillsThisProcess;
using bk::test::TestCertificateAuthority;

namespace {

using Clock = std::chrono::steady_clock;

//! One GET as the bootstrap makes it: a new client, certificate verification on, a read timeout
httplib::Result Get(const std::string &base, const std::string &path, std::chrono::milliseconds read_timeout = 10s,
                    const httplib::Headers &headers = {}) {
	// Each call builds a new client, so every Get opens its own connection; the tests below count
	// accepted connections on that basis (two Gets give `AcceptedConnections() == 2`).
	httplib::Client client(base);
	client.enable_server_certificate_verification(true);
	client.set_read_timeout(read_timeout);
	return client.Get(path, headers);
}

//! The base URL ("http://127.0.0.1:<port>") of a stand-in, in its main scheme
std::string Base(const HttpStandin &standin) {
	return standin.Url("");
}

std::string Inflate(const std::string &gzip) {
	// Decodes with DuckDB's own gzip reader, so a compressed body is checked by the same code that
	// later reads such a file.
	return duckdb::GZipFileSystem::UncompressGZIPString(gzip);
}

//! Bytes 0..255 over and over, stirred so that gzip has some work to do
std::string BinaryData(size_t size) {
	std::string data(size, '\0');
	// A fixed seed makes the data the same on every run, so a failing comparison can be
	// reproduced.
	uint32_t state = 12345;
	for (size_t i = 0; i < size; i++) {
		state = state * 1103515245u + 12345u;
		// Every seventh byte (i = 0, 7, 14, ...) comes from bits 16 to 23 of a linear congruential
		// step; the rest are `i & 0xff`, so i = 1 gives 0x01 and i = 257 gives 0x01 again.
		data[i] = static_cast<char>(i % 7 == 0 ? (state >> 16) & 0xff : i & 0xff);
	}
	return data;
}

// --- scripted answers --------------------------------------------------------------------

TEST(HttpStandinScript, PlaysAnswersInOrderThenRepeatsTheLast) {
	HttpStandin standin;
	standin.Script("/extension_version",
	               {MakeAnswer(503, "busy", "Try Later"), MakeAnswer(200, R"({"extensionVersion":"1.2.3"})")});

	struct Expected {
		int status;
		const char *reason;
		const char *body;
	};
	// Three requests against two answers: the third shows that the last answer repeats once the
	// list is used up.
	const Expected expected[] = {
	    {503, "Try Later", "busy"},
	    {200, "OK", R"({"extensionVersion":"1.2.3"})"},
	    {200, "OK", R"({"extensionVersion":"1.2.3"})"},
	};
	for (auto &step : expected) {
		SCOPED_TRACE(step.status);
		auto result = Get(Base(standin), "/extension_version");
		ASSERT_EQ(result.error(), httplib::Error::Success) << httplib::to_string(result.error());
		EXPECT_EQ(result->status, step.status);
		EXPECT_EQ(result->reason, step.reason);
		EXPECT_EQ(result->body, step.body);
	}
	EXPECT_EQ(standin.Requests().size(), 3u);
}

TEST(HttpStandinScript, StatusLineCarriesTheScriptedReasonPhrase) {
	struct Case {
		const char *name;
		int status;
		std::optional<std::string> reason;
		std::string expected_reason;
	};
	// The empty phrase is sent as given rather than replaced. A status with no usual phrase (599)
	// and no reason set leaves the phrase empty.
	const Case cases[] = {
	    {"custom phrase on a redirect", 301, std::string("Gone Somewhere Else"), "Gone Somewhere Else"},
	    {"empty phrase", 204, std::string(), ""},
	    {"custom phrase on 200", 200, std::string("Fine Thanks"), "Fine Thanks"},
	    {"usual phrase when unset", 404, std::nullopt, "Not Found"},
	    {"usual phrase of 501", 501, std::nullopt, "Not Implemented"},
	    {"status without a usual phrase", 599, std::nullopt, ""},
	};
	HttpStandin standin;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		standin.Script("/reason", {MakeAnswer(c.status, "", c.reason)});
		auto result = Get(Base(standin), "/reason");
		ASSERT_EQ(result.error(), httplib::Error::Success) << httplib::to_string(result.error());
		EXPECT_EQ(result->status, c.status);
		EXPECT_EQ(result->reason, c.expected_reason);
	}
}

TEST(HttpStandinScript, MatchesTheTargetThenThePathWithoutQueryElse404) {
	HttpStandin standin;
	standin.Serve("/file.gz", "by path");
	// The exact target is tried first, so "?exact=1" gets its own body; any other query falls back
	// to the answer for the path without its query.
	standin.Serve("/file.gz?exact=1", "by target");

	struct Case {
		const char *target;
		int status;
		const char *body;
	};
	// A trailing slash makes a different path, so "/file.gz/" matches neither script. Unscripted
	// targets get a 404 with an empty body.
	const Case cases[] = {
	    {"/file.gz", 200, "by path"},
	    {"/file.gz?exact=1", 200, "by target"},
	    {"/file.gz?other=2", 200, "by path"},
	    {"/file.gz/", 404, ""},
	    {"/unknown", 404, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.target);
		auto result = Get(Base(standin), c.target);
		ASSERT_EQ(result.error(), httplib::Error::Success) << httplib::to_string(result.error());
		EXPECT_EQ(result->status, c.status);
		EXPECT_EQ(result->body, c.body);
	}
}

TEST(HttpStandinScript, DelayHoldsTheAnswerBack) {
	HttpStandin standin;
	auto slow = MakeAnswer(200, "late");
	slow.delay = 300ms;
	standin.Script("/slow", {slow});
	auto too_slow = MakeAnswer(200, "too late");
	too_slow.delay = 1500ms;
	standin.Script("/too-slow", {too_slow});

	auto start = Clock::now();
	auto result = Get(Base(standin), "/slow");
	ASSERT_EQ(result.error(), httplib::Error::Success) << httplib::to_string(result.error());
	EXPECT_EQ(result->body, "late");
	// The 300 ms delay runs after the request is read, so the round trip can take no less.
	EXPECT_GE(Clock::now() - start, 300ms);

	// A delay beyond the client's read timeout is a read failure, not an answer.
	auto late = Get(Base(standin), "/too-slow", 200ms);
	EXPECT_EQ(late.error(), httplib::Error::Read) << httplib::to_string(late.error());
}

TEST(HttpStandinScript, LargeBinaryBodyArrivesByteForByteOverHttpAndHttps) {
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	// One MiB of stirred bytes, gzipped, is a body far larger than one socket write, over both
	// schemes.
	auto content = BinaryData(1 << 20);
	auto gzip = bk::test::GzipCompress(content);
	const std::string path = "/v1.4.1/linux_amd64/brimbleton_impl.1.0.duckdb_extension.gz";

	HttpStandin plain;
	HttpStandin secure(ca.Server());
	for (auto *standin : {&plain, &secure}) {
		SCOPED_TRACE(standin->Url(path));
		standin->Serve(path, gzip);
		auto result = Get(Base(*standin), path);
		ASSERT_EQ(result.error(), httplib::Error::Success) << httplib::to_string(result.error());
		ASSERT_EQ(result->body.size(), gzip.size());
		// EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps gtest from printing megabyte
		// strings when the check fails.
		EXPECT_TRUE(result->body == gzip);
		EXPECT_TRUE(Inflate(result->body) == content);
	}
}

// --- faults on the wire ------------------------------------------------------------------

struct FaultCase {
	const char *name;
	Fault fault;
	std::chrono::milliseconds trickle_pause;
	bool tls;
};

// gtest uses PrintTo to show the parameter in failure messages, so a failure names the fault and
// the scheme.
void PrintTo(const FaultCase &c, std::ostream *out) {
	*out << c.name << (c.tls ? " over https" : " over http");
}

// Each fault runs over both schemes. For TrickleBody, 800 ms before each of the ten body bytes
// would take eight seconds, and each pause already exceeds the test's 300 ms read timeout.
const FaultCase FAULT_CASES[] = {
    {"CloseWithoutAnswer", Fault::CloseWithoutAnswer, 0ms, false},
    {"CloseWithoutAnswer", Fault::CloseWithoutAnswer, 0ms, true},
    {"CloseMidBody", Fault::CloseMidBody, 0ms, false},
    {"CloseMidBody", Fault::CloseMidBody, 0ms, true},
    {"TrickleBody", Fault::TrickleBody, 800ms, false},
    {"TrickleBody", Fault::TrickleBody, 800ms, true},
};

class HttpStandinFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
	void SetUp() override {
		// The stand-in must not hide a client's SIGPIPE by ignoring it for the whole process.
		ASSERT_TRUE(SigpipeKillsThisProcess());
		if (GetParam().tls) {
			ca = std::make_unique<TestCertificateAuthority>();
			trust = std::make_unique<ScopedCertFileTrust>(ca->CaFile());
			standin = std::make_unique<HttpStandin>(ca->Server());
		} else {
			standin = std::make_unique<HttpStandin>();
		}
	}

	std::unique_ptr<TestCertificateAuthority> ca;
	std::unique_ptr<ScopedCertFileTrust> trust;
	std::unique_ptr<HttpStandin> standin;
};

TEST_P(HttpStandinFaultTest, ClientSeesAReadErrorAndBothSidesCarryOn) {
	auto answer = MakeAnswer(200, "0123456789");
	answer.fault = GetParam().fault;
	answer.trickle_pause = GetParam().trickle_pause;
	standin->Script("/broken", {answer});
	standin->Serve("/fine", "fine");

	auto start = Clock::now();
	// The 300 ms read timeout is what fails all three faults. CloseWithoutAnswer sends nothing,
	// CloseMidBody sends 5 of 10 promised bytes, and TrickleBody pauses 800 ms before the first
	// byte.
	auto broken = Get(Base(*standin), "/broken", 300ms);
	EXPECT_EQ(broken.error(), httplib::Error::Read) << httplib::to_string(broken.error());
	// the read timeout ends it, not the end of a trickled body (eight seconds)
	EXPECT_LT(Clock::now() - start, 5s);
	// The request is logged even though its answer failed, because logging happens once the
	// request has been read.
	ASSERT_EQ(standin->Requests().size(), 1u);
	EXPECT_EQ(standin->Requests()[0].target, "/broken");

	// The stand-in keeps serving, and this process is still alive to ask it.
	auto fine = Get(Base(*standin), "/fine");
	ASSERT_EQ(fine.error(), httplib::Error::Success) << httplib::to_string(fine.error());
	EXPECT_EQ(fine->body, "fine");
}

INSTANTIATE_TEST_SUITE_P(Faults, HttpStandinFaultTest, ::testing::ValuesIn(FAULT_CASES),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
	                         return std::string(info.param.name) + (info.param.tls ? "OverHttps" : "OverHttp");
                         });

TEST(HttpStandinFaults, TrickleWithinTheReadTimeoutArrivesWhole) {
	HttpStandin standin;
	auto answer = MakeAnswer(200, "12345");
	answer.fault = Fault::TrickleBody;
	// Five bytes at 60 ms each take about 300 ms in all, longer than the 250 ms read timeout, but
	// no single wait comes near it.
	answer.trickle_pause = 60ms;
	standin.Script("/trickle", {answer});

	// The read timeout bounds each wait for data, not the whole answer.
	auto start = Clock::now();
	auto result = Get(Base(standin), "/trickle", 250ms);
	ASSERT_EQ(result.error(), httplib::Error::Success) << httplib::to_string(result.error());
	EXPECT_EQ(result->body, "12345");
	// The five pauses happen one after the other, so the whole answer cannot arrive in under 5 ×
	// 60 ms.
	EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(HttpStandinFaults, CloseMidBodyOfAnEmptyBodyStillFallsShort) {
	HttpStandin standin;
	// With an empty body there is nothing to halve. The test holds that the client still gets a
	// read error rather than a complete empty answer.
	auto answer = MakeAnswer(200, "");
	answer.fault = Fault::CloseMidBody;
	standin.Script("/empty", {answer});
	auto result = Get(Base(standin), "/empty");
	EXPECT_EQ(result.error(), httplib::Error::Read) << httplib::to_string(result.error());
}

TEST(HttpStandinFaults, ClientHangingUpMidAnswerCostsTheStandinOnlyThatAnswer) {
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	ASSERT_TRUE(SigpipeKillsThisProcess());
	HttpStandin plain;
	HttpStandin secure(ca.Server());
	for (auto *standin : {&plain, &secure}) {
		SCOPED_TRACE(standin->Url("/big"));
		standin->Serve("/big", std::string(16 << 20, 'x'));
		standin->Serve("/fine", "fine");

		// The client takes one piece of the body and hangs up while the stand-in is still writing.
		httplib::Client client(Base(*standin));
		client.enable_server_certificate_verification(true);
		// A content receiver that returns false makes the client cancel after the first chunk and
		// close the connection.
		auto cancelled = client.Get("/big", [](const char *, size_t) { return false; });
		EXPECT_EQ(cancelled.error(), httplib::Error::Canceled) << httplib::to_string(cancelled.error());

		auto fine = Get(Base(*standin), "/fine");
		ASSERT_EQ(fine.error(), httplib::Error::Success) << httplib::to_string(fine.error());
		EXPECT_EQ(fine->body, "fine");
	}
}

// --- connections cut before the request ---------------------------------------------------

//! Runs `request` with SIGPIPE blocked in this thread; whether a SIGPIPE arose meanwhile (it is consumed)
bool RaisesSigpipe(const std::function<void()> &request) {
	sigset_t sigpipe;
	sigemptyset(&sigpipe);
	sigaddset(&sigpipe, SIGPIPE);
	sigset_t previous;
	// While SIGPIPE is blocked, one raised by this thread's writes becomes pending instead of
	// killing the process.
	pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
	request();
	sigset_t pending;
	sigemptyset(&pending);
	sigpending(&pending);
	bool raised = sigismember(&pending, SIGPIPE) == 1;
	if (raised) {
		timespec no_wait {0, 0};
		// The pending signal is taken with a zero wait before the old mask comes back; otherwise
		// unblocking would deliver it.
		sigtimedwait(&sigpipe, nullptr, &no_wait);
	}
	// The previous mask is restored whether or not a SIGPIPE was raised, so the thread's signal
	// state is left as it was.
	pthread_sigmask(SIG_SETMASK, &previous, nullptr);
	return raised;
}

struct CutCase {
	const char *name;
	ConnectionFault fault;
	bool tls;
	//! The client errors the cut may show as (a reset races with the client's own write)
	std::vector<httplib::Error> errors;
};

void PrintTo(const CutCase &c, std::ostream *out) {
	*out << c.name;
}

// A cut may show as more than one client error, so each case lists every error it accepts.
const CutCase CUT_CASES[] = {
    // The reset races with the client's connection set-up and its request write: any of them may fail.
    {"ResetAtAcceptOverHttp",
     ConnectionFault::ResetAtAccept,
     false,
     {httplib::Error::Connection, httplib::Error::Read, httplib::Error::Write}},
    // No handshake: the client's connection or TLS set-up fails.
    {"ResetAtAcceptOverHttps",
     ConnectionFault::ResetAtAccept,
     true,
     {httplib::Error::Connection, httplib::Error::SSLConnection}},
    // The request went out whole; waiting for the answer fails.
    {"ResetOnRequestOverHttp", ConnectionFault::ResetOnRequest, false, {httplib::Error::Read}},
    {"ResetOnRequestOverHttps", ConnectionFault::ResetOnRequest, true, {httplib::Error::Read}},
};

class HttpStandinCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(HttpStandinCutTest, CutsOnlyTheNextConnectionsBeforeAnyRequestIsRead) {
	ASSERT_TRUE(SigpipeKillsThisProcess());
	auto &c = GetParam();
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	auto standin = c.tls ? std::make_unique<HttpStandin>(ca.Server()) : std::make_unique<HttpStandin>();
	standin->Serve("/fine", "fine");
	// Two cuts are scripted. Each Get opens a new connection, so the two requests in the loop take
	// both cuts and the third is served.
	standin->CutConnections(c.fault, 2);

	for (int cut = 0; cut < 2; cut++) {
		SCOPED_TRACE(cut);
		httplib::Error error = httplib::Error::Success;
		// RaisesSigpipe here only keeps a possible SIGPIPE from ending the test; whether one arose
		// is not checked.
		RaisesSigpipe([&]() { error = Get(Base(*standin), "/fine").error(); });
		EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << httplib::to_string(error);
	}
	// Both cuts happen before any request is read, so nothing is logged, yet both connections
	// count as accepted.
	EXPECT_TRUE(standin->Requests().empty());
	EXPECT_EQ(standin->AcceptedConnections(), 2u);

	auto fine = Get(Base(*standin), "/fine");
	ASSERT_EQ(fine.error(), httplib::Error::Success) << httplib::to_string(fine.error());
	EXPECT_EQ(fine->body, "fine");
	// Only the third request, the one served, appears in the log.
	EXPECT_EQ(standin->Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, HttpStandinCutTest, ::testing::ValuesIn(CUT_CASES),
                         [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

TEST(HttpStandinCuts, ResetOnRequestRaisesSigpipeInAnUnguardedTlsClient) {
	// What the fault is for: after the failed read, the TLS client's close notification goes to the
	// reset peer through a plain write(), which raises SIGPIPE where nothing guards against it.
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	HttpStandin standin(ca.Server());
	standin.Serve("/fine", "fine");
	// Only one cut is needed: this single request is the one whose SIGPIPE is observed.
	standin.CutConnections(ConnectionFault::ResetOnRequest, 1);
	httplib::Error error = httplib::Error::Success;
	// Blocking SIGPIPE through RaisesSigpipe turns what would end the process into a pending
	// signal the test can see.
	EXPECT_TRUE(RaisesSigpipe([&]() { error = Get(Base(standin), "/fine").error(); }));
	EXPECT_EQ(error, httplib::Error::Read) << httplib::to_string(error);
}

// --- request log -------------------------------------------------------------------------

TEST(HttpStandinLog, RecordsMethodTargetHeadersSchemeAndArrival) {
	HttpStandin standin;
	standin.Serve("/extension_version", "{}");
	// Mixed letter case in the header names lets the lookups below check that Header and HasHeader
	// ignore case.
	httplib::Headers headers = {{"User-Agent", "DuckDB v1.4.1 abc linux_amd64 Brimbleton Extension"},
	                            {"x-bk-duckdb-platform", "linux_amd64"},
	                            {"x-bk-token", "secret token"}};

	ASSERT_EQ(Get(Base(standin), "/extension_version?probe=1", 10s, headers).error(), httplib::Error::Success);
	// The pause puts at least 100 ms between the two arrival stamps checked at the end.
	std::this_thread::sleep_for(100ms);
	ASSERT_EQ(Get(Base(standin), "/extension_version").error(), httplib::Error::Success);

	auto log = standin.Requests();
	ASSERT_EQ(log.size(), 2u);
	auto &first = log[0];
	EXPECT_EQ(first.method, "GET");
	EXPECT_EQ(first.target, "/extension_version?probe=1");
	EXPECT_EQ(first.scheme, "http");
	EXPECT_EQ(first.Header("user-agent"), "DuckDB v1.4.1 abc linux_amd64 Brimbleton Extension");
	EXPECT_EQ(first.Header("X-BK-DUCKDB-PLATFORM"), "linux_amd64");
	EXPECT_EQ(first.Header("x-bk-token"), "secret token");
	EXPECT_EQ(first.Header("Host"), standin.HostPort());
	EXPECT_TRUE(first.HasHeader("USER-AGENT"));
	EXPECT_FALSE(first.HasHeader("x-bk-duckdb-version"));
	EXPECT_EQ(first.Header("x-bk-duckdb-version"), "");
	EXPECT_TRUE(first.body.empty());

	EXPECT_EQ(log[1].target, "/extension_version");
	// The second request is sent without the extra headers, so its token header is absent.
	EXPECT_FALSE(log[1].HasHeader("x-bk-token"));
	EXPECT_GE(log[1].arrival - first.arrival, 100ms);
	EXPECT_EQ(standin.AcceptedConnections(), 2u);
}

TEST(HttpStandinLog, WaitForRequestsWakesOnArrivalAndTimesOut) {
	HttpStandin standin;
	standin.Serve("/ping", "pong");
	// With nothing requested yet, a 50 ms wait must time out and return false.
	EXPECT_FALSE(standin.WaitForRequests(1, 50ms));

	std::thread client([&]() {
		std::this_thread::sleep_for(100ms);
		Get(Base(standin), "/ping");
	});
	auto start = Clock::now();
	EXPECT_TRUE(standin.WaitForRequests(1, 30s));
	// woke on the arrival (about 100 ms), long before its own timeout
	EXPECT_LT(Clock::now() - start, 100ms + 10s);
	client.join();
	// A zero timeout returns true at once when the count is already reached.
	EXPECT_TRUE(standin.WaitForRequests(1, 0ms));
	// Only one request was ever made, so waiting for two must time out.
	EXPECT_FALSE(standin.WaitForRequests(2, 50ms));
}

TEST(HttpStandinLifecycle, DestructionCutsAHeldAnswerShort) {
	auto standin = std::make_unique<HttpStandin>();
	auto answer = MakeAnswer(200, "never");
	answer.delay = 30s;
	standin->Script("/held", {answer});
	auto base = Base(*standin);

	httplib::Error error = httplib::Error::Success;
	std::thread client([&]() { error = Get(base, "/held", 30s).error(); });
	ASSERT_TRUE(standin->WaitForRequests(1, 15s));
	auto start = Clock::now();
	standin.reset();
	EXPECT_LT(Clock::now() - start, 10s); // the answer was held for thirty seconds
	client.join();
	// The client sees the closed connection as a read error, not a timeout.
	EXPECT_EQ(error, httplib::Error::Read) << httplib::to_string(error);
}

// --- TLS ---------------------------------------------------------------------------------

TEST(HttpStandinTls, ClientVerifiesAgainstTheTrustedCaFile) {
	TestCertificateAuthority ca;
	struct Case {
		const char *name;
		std::function<const CertificatePair &()> certificate;
		std::string trusted_file;
		httplib::Error expected;
	};
	// Each case pairs the certificate served with the CA file trusted. Only the first, a CA-signed
	// certificate for this host with its CA trusted, passes verification.
	const Case cases[] = {
	    {"CA-signed certificate, CA trusted", [&]() -> const CertificatePair & { return ca.Server(); }, ca.CaFile(),
	     httplib::Error::Success},
	    {"CA-signed certificate, CA not trusted", [&]() -> const CertificatePair & { return ca.Server(); },
	     ca.Untrusted().cert_file, httplib::Error::SSLServerVerification},
	    {"self-signed certificate", [&]() -> const CertificatePair & { return ca.Untrusted(); }, ca.CaFile(),
	     httplib::Error::SSLServerVerification},
	    {"certificate for another host", [&]() -> const CertificatePair & { return ca.WrongHost(); }, ca.CaFile(),
	     httplib::Error::SSLServerVerification},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The trust guard sets SSL_CERT_FILE for this case only and restores it when the loop body
		// ends.
		ScopedCertFileTrust trust(c.trusted_file);
		HttpStandin standin(c.certificate());
		standin.Serve("/extension_version", R"({"extensionVersion":"1.2.3"})");
		ASSERT_EQ(standin.Url("/x").rfind("https://127.0.0.1:", 0), 0u);

		auto result = Get(Base(standin), "/extension_version", 10s, {{"x-bk-token", "secret"}});
		ASSERT_EQ(result.error(), c.expected) << httplib::to_string(result.error());
		// The connection is accepted even when verification fails: the TLS handshake happens on it
		// before the client rejects the certificate.
		EXPECT_EQ(standin.AcceptedConnections(), 1u);
		auto log = standin.Requests();
		if (c.expected == httplib::Error::Success) {
			EXPECT_EQ(result->body, R"({"extensionVersion":"1.2.3"})");
			ASSERT_EQ(log.size(), 1u);
			EXPECT_EQ(log[0].scheme, "https");
			EXPECT_EQ(log[0].Header("x-bk-token"), "secret");
		} else {
			// The client hangs up after the handshake: the token never reaches the server.
			EXPECT_TRUE(log.empty());
		}
	}
}

TEST(HttpStandinTls, TrustGuardRestoresSslCertFile) {
	// The guard has to restore a value that was set and remove a variable that was unset; both
	// paths are checked here.
	setenv("SSL_CERT_FILE", "/previous/ca.pem", 1);
	{
		ScopedCertFileTrust trust("/tmp/ours.pem");
		EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/tmp/ours.pem");
	}
	EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/previous/ca.pem");
	unsetenv("SSL_CERT_FILE");
	{
		ScopedCertFileTrust trust("/tmp/ours.pem");
	}
	// The variable was unset before the guard, so it must be unset again afterwards, not left
	// empty.
	EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
}

TEST(HttpStandinTls, OnePortServesTheHttpsAttemptAndThePlainFallback) {
	TestCertificateAuthority ca;
	ScopedCertFileTrust trust(ca.CaFile());
	// The certificate is not trusted, so the https attempt fails verification. The second argument
	// makes the same port answer the plain http fallback.
	HttpStandin standin(ca.Untrusted(), true);
	standin.Serve("/extension_version", R"({"extensionVersion":"1.2.3"})");

	auto https = Get(Base(standin), "/extension_version", 10s, {{"x-bk-token", "secret"}});
	EXPECT_EQ(https.error(), httplib::Error::SSLServerVerification) << httplib::to_string(https.error());
	// The plain fallback keeps the port and changes only the scheme, as a falling-back client
	// does.
	auto http = Get("http://" + standin.HostPort(), "/extension_version");
	ASSERT_EQ(http.error(), httplib::Error::Success) << httplib::to_string(http.error());
	EXPECT_EQ(http->body, R"({"extensionVersion":"1.2.3"})");

	auto log = standin.Requests();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].scheme, "http");
	// The token went only with the https attempt, which never got past verification, so the logged
	// plain request lacks it.
	EXPECT_FALSE(log[0].HasHeader("x-bk-token"));
	// Two connections were accepted, the failed TLS one and the plain one, though only one request
	// was logged.
	EXPECT_EQ(standin.AcceptedConnections(), 2u);

	// With a certificate the client trusts, both schemes are answered on that port.
	HttpStandin trusted(ca.Server(), true);
	trusted.Serve("/v", "v");
	ASSERT_EQ(Get(Base(trusted), "/v").error(), httplib::Error::Success);
	// The port tells the schemes apart per connection, so an https request and a plain one are
	// each answered.
	ASSERT_EQ(Get("http://" + trusted.HostPort(), "/v").error(), httplib::Error::Success);
	auto schemes = trusted.Requests();
	ASSERT_EQ(schemes.size(), 2u);
	EXPECT_EQ(schemes[0].scheme, "https");
	EXPECT_EQ(schemes[1].scheme, "http");
}

TEST(HttpStandinTls, TlsOnlyPortRefusesPlainHttp) {
	TestCertificateAuthority ca;
	HttpStandin standin(ca.Server());
	standin.Serve("/v", "v");
	// The 1 s read timeout keeps the test from waiting long; the exact error is not fixed, only
	// that the request fails.
	auto result = Get("http://" + standin.HostPort(), "/v", 1s);
	EXPECT_NE(result.error(), httplib::Error::Success);
	// Nothing was logged, so the plain bytes were never taken as a request on a TLS-only port.
	EXPECT_TRUE(standin.Requests().empty());
}

// --- gzip helper -------------------------------------------------------------------------

TEST(GzipHelper, CompressedDataInflatesBackWithDuckDB) {
	struct Case {
		const char *name;
		std::string data;
	};
	const Case cases[] = {
	    {"text", "hello, extension"},
	    {"bytes with NULs", std::string("\0\x01\x02\xff\0", 5)},
	    {"one MiB", BinaryData(1 << 20)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto gzip = bk::test::GzipCompress(c.data);
		// A gzip stream has at least a 10-byte header and an 8-byte trailer; 0x1f 0x8b are the
		// gzip magic bytes.
		ASSERT_GE(gzip.size(), 18u);
		EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1f);
		EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8b);
		EXPECT_TRUE(Inflate(gzip) == c.data);
	}
	// An empty input still gives a whole gzip stream (header and trailer, nothing inside).
	auto empty = bk::test::GzipCompress("");
	// 20 bytes: the 10-byte header, a 2-byte empty final deflate block, and the 8-byte trailer of
	// CRC and length.
	EXPECT_EQ(empty.size(), 20u);
}

TEST(GzipHelper, GzipFileWritesTheStreamOfAFile) {
	// Files are created under a fresh temporary directory with this prefix.
	bk::test::TempDir dir("bk_gzip_helper_");
	auto source = dir.Sub("brimbleton_impl.1.0.duckdb_extension");
	auto target = source + ".gz";
	auto content = BinaryData(4096);
	bk::test::WriteFile(source, content);
	bk::test::GzipFile(source, target);
	auto gzip = bk::test::ReadFile(target);
	EXPECT_TRUE(Inflate(gzip) == content);

	// A source file that does not exist makes GzipFile throw std::runtime_error.
	EXPECT_THROW(bk::test::GzipFile(source + ".missing", target), std::runtime_error);
}

} // namespace
