// A peer that resets the connection as soon as the request has been written to it (or, once,
// before the TLS handshake), over plain HTTP and over TLS, during a real LOAD in this process.
// The process keeps SIGPIPE's default action (termination), so a write that raised it
// unguarded would end the test here. The failure takes the transport-error path: the attempt
// is retried and succeeds.

#include "reliability_fixture.hpp"

#include "support/sigpipe.hpp"

#include <csignal>
#include <ostream>

namespace bk {
namespace test {
namespace {

class ConnectionResetTest;

struct ResetCase {
	const char *name;
	//! Points the start-up at a stand-in whose first connection is cut; returns that stand-in
	HttpStandin &(*arrange)(ConnectionResetTest &fixture);
	//! The URL of the request that is cut
	std::string (*url)(ConnectionResetTest &fixture);
	//! When the first connection is reset
	ConnectionFault fault;
};

void PrintTo(const ResetCase &reset, std::ostream *out) {
	*out << reset.name;
}

class ConnectionResetTest : public ReliabilityTest, public ::testing::WithParamInterface<ResetCase> {
public:
	//! A download host over TLS, for the cases that need one
	std::unique_ptr<HttpStandin> tls_downloads;
};

const ResetCase reset_cases[] = {
    {"download_over_http",
     [](ConnectionResetTest &fixture) -> HttpStandin & {
	     fixture.env.Set("brimbleton_ext_version", "1.2.4");
	     return *fixture.downloads;
     },
     [](ConnectionResetTest &fixture) { return fixture.downloads->Url(ReliabilityTest::DownloadPath("1.2.4")); },
     ConnectionFault::ResetOnRequest},
    {"download_over_https",
     [](ConnectionResetTest &fixture) -> HttpStandin & {
	     fixture.env.Set("brimbleton_ext_version", "1.2.4");
	     fixture.tls_downloads = std::make_unique<HttpStandin>(fixture.authority->Server());
	     fixture.tls_downloads->Serve(ReliabilityTest::DownloadPath("1.2.4"),
	                                  ReliabilityTest::GzippedImplStandin("1.2.4"));
	     fixture.env.Set("brimbleton_extension_download_url",
	                     fixture.tls_downloads->Url("/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz"));
	     return *fixture.tls_downloads;
     },
     [](ConnectionResetTest &fixture) {
	     return fixture.tls_downloads->Url(ReliabilityTest::DownloadPath("1.2.4"));
     },
     ConnectionFault::ResetOnRequest},
    {"version_request_over_https_with_token",
     [](ConnectionResetTest &fixture) -> HttpStandin & {
	     fixture.env.Set("brimbleton_token", "tok-reset-3b1e");
	     return *fixture.service;
     },
     [](ConnectionResetTest &fixture) { return fixture.service->Url("/extension_version"); },
     ConnectionFault::ResetOnRequest},
    // reset before the TLS handshake: the client's handshake write fails, not a request write
    {"version_request_reset_at_the_tls_handshake",
     [](ConnectionResetTest &fixture) -> HttpStandin & {
	     fixture.env.Set("brimbleton_token", "tok-reset-3b1e");
	     return *fixture.service;
     },
     [](ConnectionResetTest &fixture) { return fixture.service->Url("/extension_version"); },
     ConnectionFault::ResetAtAccept},
};

TEST_P(ConnectionResetTest, HostSurvivesAndTheRetrySucceeds) {
	auto &reset = GetParam();
	struct sigaction action;
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
	ASSERT_EQ(action.sa_handler, SIG_DFL) << "SIGPIPE must keep its default action in this test";
	ASSERT_FALSE(SigpipeBlockedInThisThread());

	auto &cut = reset.arrange(*this);
	cut.CutConnections(reset.fault, 1);
	auto url = reset.url(*this);

	auto database = Open();
	ASSERT_EQ(Load(*database.con), "");

	// still here; and the load left the thread's signal state as it found it
	EXPECT_FALSE(SigpipeBlockedInThisThread());
	EXPECT_FALSE(SigpipePending());

	// the cut connection took no request; the retry on a new connection was answered
	EXPECT_EQ(cut.AcceptedConnections(), 2u);
	EXPECT_EQ(cut.Requests().size(), 1u);
	EXPECT_EQ(Info(*database.con).version, "1.2.4");
	ExpectTargetComplete("1.2.4");

	auto records = Records(*database.con);
	auto retry = IndexOfMessageEndingWith(records, " Error (timeout 5s, attempt 1), will retry after 1s");
	ASSERT_GE(retry, 0) << Messages(records);
	// a transport error, not a status code
	EXPECT_FALSE(HasMessageStartingWith(records, "HTTP Error")) << Messages(records);
	auto path = url.substr(url.find('/', std::string("https://").size()));
	auto base = url.substr(0, url.size() - path.size());
	auto attempt = [&](int number) {
		return "Will get '" + path + "' from '" + base + "' (attempt=" + std::to_string(number) + ", timeout=" +
		       std::to_string(number * 5) + ",";
	};
	EXPECT_TRUE(HasMessageStartingWith(records, attempt(1))) << Messages(records);
	EXPECT_TRUE(HasMessageStartingWith(records, attempt(2))) << Messages(records);
}

INSTANTIATE_TEST_SUITE_P(Resets, ConnectionResetTest, ::testing::ValuesIn(reset_cases),
                         [](const ::testing::TestParamInfo<ResetCase> &info) { return info.param.name; });

} // namespace
} // namespace test
} // namespace bk
