// The road a user takes without any LOAD: opening a database whose path starts with
// "brimbleton:" makes DuckDB load brimbleton from the extension directory by itself. The
// service host and the access token then come from configuration options, the database
// path or the environment, in that order, and the implementation attaches the database.

#include "end_to_end_fixture.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"

#include <ostream>
#include <utility>

namespace bk {
namespace test {
namespace {

struct PathCase {
	const char *name;
	//! The database path; ${SERVICE} and ${DECOY} stand for the host:port of the stand-ins
	const char *path;
	//! Options set on the configuration before the database is opened (values may name ${SERVICE}, ${DECOY})
	std::vector<std::pair<std::string, std::string>> options;
	//! brimbleton_token in the environment, or nullptr for unset
	const char *env_token;
	//! What "x-bk-token" the service receives; empty: none
	const char *expected_token;
	//! Whether the host comes from the path (and so is logged as extracted from it)
	bool host_from_path;
};

void PrintTo(const PathCase &path_case, std::ostream *out) {
	*out << path_case.name;
}

const std::vector<std::string> all_tokens = {"path-tok-41a7", "option-tok-93c2", "env-tok-5d08"};

const PathCase path_cases[] = {
    {"host_and_token_in_the_path",
     "brimbleton:my_db?host=${SERVICE}&token=path-tok-41a7",
     {},
     nullptr,
     "path-tok-41a7",
     true},
    {"options_beat_the_path",
     "brimbleton:my_db?host=${DECOY}&token=path-tok-41a7",
     {{"brimbleton_host", "${SERVICE}"}, {"brimbleton_token", "option-tok-93c2"}},
     "env-tok-5d08",
     "option-tok-93c2",
     false},
    {"upper_case_options_with_a_plain_path",
     "brimbleton:my_db",
     {{"BRIMBLETON_HOST", "${SERVICE}"}, {"BRIMBLETON_TOKEN", "option-tok-93c2"}},
     nullptr,
     "option-tok-93c2",
     false},
    {"path_host_environment_token", "brimbleton:my_db?host=${SERVICE}", {}, "env-tok-5d08", "env-tok-5d08", true},
    {"empty_token_option_means_no_token",
     "brimbleton:my_db?host=${SERVICE}&token=path-tok-41a7",
     {{"brimbleton_token", ""}},
     "env-tok-5d08",
     "",
     true},
};

class DatabasePathTest : public BootstrapEndToEndTest, public ::testing::WithParamInterface<PathCase> {
public:
	void SetUp() override {
		BootstrapEndToEndTest::SetUp();
		// Where DuckDB looks for an extension it loads by name.
		std::filesystem::create_directories(platform_directory);
		std::filesystem::copy_file(BK_BRIMBLETON_EXTENSION,
		                           std::filesystem::path(platform_directory) / "brimbleton.duckdb_extension");
		// The environment names a host that must not be asked when the option or the path names one.
		decoy = std::make_unique<HttpStandin>(authority->Server());
		decoy->Serve("/extension_version", "the decoy was asked", 403);
		env.Set("brimbleton_host", decoy->HostPort());
	}

	std::string Expand(std::string text) const {
		text = duckdb::StringUtil::Replace(text, "${SERVICE}", service->HostPort());
		return duckdb::StringUtil::Replace(text, "${DECOY}", decoy->HostPort());
	}

	std::unique_ptr<HttpStandin> decoy;
};

TEST_P(DatabasePathTest, OpeningABrimbletonPathLoadsTheBootstrapWithHostAndToken) {
	auto &path_case = GetParam();
	if (path_case.env_token) {
		env.Set("brimbleton_token", path_case.env_token);
	}
	auto config = NewConfig();
	for (auto &option : path_case.options) {
		config->SetOptionByName(option.first, duckdb::Value(Expand(option.second)));
	}
	auto path = Expand(path_case.path);

	Database database;
	try {
		database.db = std::make_unique<duckdb::DuckDB>(path, config.get());
	} catch (std::exception &ex) {
		FAIL() << "opening " << path << ": " << duckdb::ErrorData(ex).Message();
	}
	database.con = std::make_unique<duckdb::Connection>(*database.db);

	EXPECT_TRUE(decoy->Requests().empty()) << "the environment's host was asked";
	auto requests = service->Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].scheme, "https");
	EXPECT_EQ(requests[0].Header("x-bk-token"), path_case.expected_token);
	EXPECT_EQ(requests[0].HasHeader("x-bk-token"), *path_case.expected_token != '\0');

	EXPECT_TRUE(database.ExtensionIsLoaded("brimbleton"));
	auto records = ExpectCompletedStartup(*database.con, "1.2.4", SERVICE_ANSWER);
	auto extracted = IndexOfMessage(records, "Extracted api address from connection string: " + service->HostPort());
	EXPECT_EQ(extracted >= 0, path_case.host_from_path) << Messages(records);
	if (!path_case.host_from_path) {
		EXPECT_FALSE(HasMessageStartingWith(records, "Extracted api address")) << Messages(records);
	}
	ExpectNoTokenInRecords(records, all_tokens);
	ExpectNoTokenOnPlainHttp(all_tokens);

	// the implementation attached the database under the path DuckDB gave it, without the prefix
	auto attachments = Query(*database.con, "SELECT name, path FROM brimbleton_impl_attachments()");
	ASSERT_EQ(attachments->RowCount(), 1u);
	EXPECT_EQ(attachments->GetValue(1, 0).ToString(), path.substr(std::string("brimbleton:").size()));
	auto tables = database.con->Query("CREATE TABLE t AS SELECT 1 AS x; SELECT count(*) FROM t");
	EXPECT_FALSE(tables->HasError()) << tables->GetError();

	// the bootstrap's own file is not an implementation version: the clean-up keeps it
	EXPECT_EQ(Entries(platform_directory),
	          std::vector<std::string>({"brimbleton.duckdb_extension", ImplFileName("1.2.4")}));
}

INSTANTIATE_TEST_SUITE_P(HostAndToken, DatabasePathTest, ::testing::ValuesIn(path_cases),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

} // namespace
} // namespace test
} // namespace bk
