// Hosts that never answer, during a real LOAD in a child process: the service API behind a
// connect that never completes, and a download host that accepts and then stays silent in
// the TLS handshake. Each attempt gives up after its own timeout (5, 10, 15, 20, 25 s), so the
// start-up ends with the download error of the fifth attempt after about 80 s, not after the
// client library's 300 s per connection, and leaves no file behind.

#include "reliability_fixture.hpp"
#include "stalled_peers.hpp"

namespace bk {
namespace test {
namespace {

//! Connection waits of the five attempts: 5 + 10 + 15 + 20 + 25 seconds
constexpr std::chrono::seconds ALL_ATTEMPTS_WAIT {75};
//! The longest this test lets a start-up against a silent host run before it calls it hung
constexpr std::chrono::seconds HUNG_AFTER {200};

class StalledHostSlowTest : public ReliabilityTest {
public:
	//! Runs a child that loads brimbleton with console records as JSON lines; `elapsed` is its whole run
	ChildResult RunTimedLoader(EnvChanges changes, std::chrono::steady_clock::duration &elapsed) {
		changes["brimbleton_logging"] = "info";
		changes["brimbleton_logging_format"] = "json";
		auto start = std::chrono::steady_clock::now();
		auto child = StartLoader(changes)->Wait(HUNG_AFTER);
		elapsed = std::chrono::steady_clock::now() - start;
		return child;
	}

	//! The messages of the console records the child printed, in order
	static std::vector<std::string> ConsoleMessages(const ChildResult &child) {
		std::vector<std::string> messages;
		for (auto &line : child.Lines("{")) {
			auto json = nlohmann::json::parse("{" + line, nullptr, false);
			if (json.is_object() && json.contains("message") && json["message"].is_string()) {
				messages.push_back(json["message"].get<std::string>());
			}
		}
		return messages;
	}

	//! Attempts 1 to 4 each logged the retry `error` with their timeout and `pause`, and none of them retried twice
	static void ExpectRetriesOfAllAttempts(const std::vector<std::string> &messages, const std::string &error,
	                                       const std::vector<std::string> &pauses) {
		const std::vector<std::string> expected = {
		    error + " Error (timeout 5s, attempt 1), will retry after " + pauses[0],
		    error + " Error (timeout 10s, attempt 2), will retry after " + pauses[1],
		    error + " Error (timeout 15s, attempt 3), will retry after " + pauses[2],
		    error + " Error (timeout 20s, attempt 4), will retry after " + pauses[3],
		};
		std::vector<std::string> retries;
		for (auto &message : messages) {
			if (Contains(message, "will retry after")) {
				retries.push_back(message);
			}
		}
		EXPECT_EQ(retries, expected) << Lines(messages);
	}

	//! Nothing was installed and no temporary file was left
	void ExpectNoFile() const {
		EXPECT_EQ(Entries(platform_directory), std::vector<std::string>());
	}
};

TEST_F(StalledHostSlowTest, ServiceWhoseConnectNeverCompletesEndsTheLoadAfterFiveAttempts) {
	FullAcceptQueue unreachable;
	ASSERT_TRUE(unreachable.IsFull()) << "the listener's accept queue could not be filled";
	auto url = "https://" + unreachable.HostPort() + "/extension_version";

	std::chrono::steady_clock::duration elapsed;
	auto child = RunTimedLoader({{"brimbleton_host", unreachable.HostPort()}}, elapsed);

	ASSERT_TRUE(child.FailedWithDuckDBError()) << child.Describe();
	EXPECT_TRUE(Contains(child.LoadError(),
	                     "Failed to download \"" + url + "\" (attempt 5): Connection timed out"))
	    << child.LoadError();
	// each attempt waited out its own connection timeout, and only the 500 ms pauses came between
	EXPECT_GE(elapsed, ALL_ATTEMPTS_WAIT);
	ExpectRetriesOfAllAttempts(ConsoleMessages(child), "Connection timed out", {"500ms", "500ms", "500ms", "500ms"});
	EXPECT_EQ(downloads->Requests().size(), 0u);
	ExpectNoFile();
}

TEST_F(StalledHostSlowTest, DownloadHostSilentInTheTlsHandshakeEndsTheLoadAfterFiveAttempts) {
	SilentPeer silent;
	auto url = "https://" + silent.HostPort() + DownloadPath("1.2.4");
	EnvChanges changes = {
	    {"brimbleton_ext_version", "1.2.4"},
	    {"brimbleton_extension_download_url",
	     "https://" + silent.HostPort() + "/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz"}};

	std::chrono::steady_clock::duration elapsed;
	auto child = RunTimedLoader(changes, elapsed);

	ASSERT_TRUE(child.FailedWithDuckDBError()) << child.Describe();
	auto error = child.LoadError();
	EXPECT_TRUE(Contains(error, "Failed to install extension from '" + url + "'")) << error;
	EXPECT_TRUE(Contains(error, "(attempt 5): SSL connection failed")) << error;
	// five handshakes waited out, with pauses of 1, 2, 3 and 4 seconds between them
	EXPECT_GE(elapsed, ALL_ATTEMPTS_WAIT + std::chrono::seconds(10));
	EXPECT_EQ(silent.AcceptedConnections(), 5u);
	ExpectRetriesOfAllAttempts(ConsoleMessages(child), "SSL connection failed", {"1s", "2s", "3s", "4s"});
	ExpectNoFile();
}

} // namespace
} // namespace test
} // namespace bk
