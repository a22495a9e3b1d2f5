// The implementation stand-in on its own: it loads without the bootstrap's state, carries
// the version it was built as, and its "brimbleton" storage type and settings work.

#include "duckdb.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

namespace {

// Each test gets a fresh in-memory database, because the path is null, so a LOAD in one test does
// not carry into the next.
class ImplStandinTest : public ::testing::Test {
protected:
	void SetUp() override {
		duckdb::DBConfig config;
		// The extension files under test are unsigned, and DuckDB refuses to load those without
		// this option.
		config.options.allow_unsigned_extensions = true;
		db = std::make_unique<duckdb::DuckDB>(nullptr, &config);
		con = std::make_unique<duckdb::Connection>(*db);
	}

	// Returns LOAD's error text, or an empty string on success, so tests compare with "" or search
	// the message; the path is pasted between single quotes unescaped, so it must not contain one.
	std::string Load(const std::string &path) {
		auto result = con->Query("LOAD '" + path + "'");
		return result->HasError() ? result->GetError() : std::string();
	}

	// EXPECT rather than ASSERT: a failure is recorded but the result is still returned for the
	// caller to inspect.
	duckdb::unique_ptr<duckdb::MaterializedQueryResult> Query(const std::string &sql) {
		auto result = con->Query(sql);
		EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
		return result;
	}

	std::unique_ptr<duckdb::DuckDB> db;
	std::unique_ptr<duckdb::Connection> con;
};

// One build of the extension: the test name suffix, the file to load and the version it must
// report.
struct VersionCase {
	const char *name;
	const char *path;
	const char *version;
};

// Makes gtest print a case by its name instead of as raw bytes.
void PrintTo(const VersionCase &version_case, std::ostream *out) {
	*out << version_case.name;
}

class ImplStandinVersionTest : public ImplStandinTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ImplStandinVersionTest, LoadsWithoutTheWrapperStateAndCarriesItsVersion) {
	auto &version_case = GetParam();
	// Loading directly, with no bootstrap state in the config, must still succeed.
	ASSERT_EQ(Load(version_case.path), "");

	auto info = Query("SELECT found, version, response, record_count, current_record_count FROM brimbleton_impl_info()");
	ASSERT_EQ(info->RowCount(), 1u);
	// With no wrapper state at load, found is false, the response is empty and both record counts
	// are zero, while the version is still set.
	EXPECT_FALSE(info->GetValue(0, 0).GetValue<bool>());
	EXPECT_EQ(info->GetValue(1, 0).ToString(), version_case.version);
	EXPECT_EQ(info->GetValue(2, 0).ToString(), "");
	EXPECT_EQ(info->GetValue(3, 0).GetValue<int32_t>(), 0);
	EXPECT_EQ(info->GetValue(4, 0).GetValue<int32_t>(), 0);
	EXPECT_EQ(Query("SELECT * FROM brimbleton_impl_startup()")->RowCount(), 0u);

	// DuckDB names it brimbleton_impl whatever the file name, with the footer's version
	auto loaded = Query("SELECT extension_version FROM duckdb_extensions() "
	                    "WHERE extension_name = 'brimbleton_impl' AND loaded");
	ASSERT_EQ(loaded->RowCount(), 1u);
	EXPECT_EQ(loaded->GetValue(0, 0).ToString(), version_case.version);
}

// Each file must report its version both through brimbleton_impl_info() and through
// duckdb_extensions().
const VersionCase version_cases[] = {
    {"v1_2_3", BK_IMPL_STANDIN_1_2_3, "1.2.3"},
    {"v1_2_4", BK_IMPL_STANDIN_1_2_4, "1.2.4"},
};

// The name generator returns each case's name field, so the tests end in v1_2_3 and v1_2_4.
INSTANTIATE_TEST_SUITE_P(Versions, ImplStandinVersionTest, ::testing::ValuesIn(version_cases),
                         [](const ::testing::TestParamInfo<VersionCase> &info) { return info.param.name; });

// The second LOAD reports no error, yet info still says 1.2.3, so the first load's functions stay
// in place.
TEST_F(ImplStandinTest, AnotherVersionIsNotLoadedOverTheFirst) {
	ASSERT_EQ(Load(BK_IMPL_STANDIN_1_2_3), "");
	ASSERT_EQ(Load(BK_IMPL_STANDIN_1_2_4), "");
	EXPECT_EQ(Query("SELECT version FROM brimbleton_impl_info()")->GetValue(0, 0).ToString(), "1.2.3");
}

TEST_F(ImplStandinTest, AttachesBrimbletonDatabasesInMemory) {
	ASSERT_EQ(Load(BK_IMPL_STANDIN_1_2_3), "");
	// The token in the path is not parsed; it is kept verbatim in the attach log.
	Query("ATTACH 'brimbleton:my_db?token=secret' AS remote");
	Query("CREATE TABLE remote.items AS SELECT range AS id FROM range(3)");
	// Ids 0, 1 and 2 sum to 3, so the attached database takes both writes and reads.
	EXPECT_EQ(Query("SELECT sum(id) FROM remote.items")->GetValue(0, 0).GetValue<int64_t>(), 3);

	auto attaches = Query("SELECT name, path FROM brimbleton_impl_attachments()");
	ASSERT_EQ(attaches->RowCount(), 1u);
	EXPECT_EQ(attaches->GetValue(0, 0).ToString(), "remote");
	EXPECT_EQ(attaches->GetValue(1, 0).ToString(), "my_db?token=secret");

	// Nothing was written to disk under the given name
	auto path = Query("SELECT path FROM duckdb_databases() WHERE database_name = 'remote'");
	ASSERT_EQ(path->RowCount(), 1u);
	// Either a null path or ':memory:' counts as in memory; both mean no file was opened under the
	// attach name.
	EXPECT_TRUE(path->GetValue(0, 0).IsNull() || path->GetValue(0, 0).ToString() == ":memory:")
	    << path->GetValue(0, 0).ToString();
}

TEST_F(ImplStandinTest, DeclaresTheHostAndTokenSettings) {
	ASSERT_EQ(Load(BK_IMPL_STANDIN_1_2_3), "");
	Query("SET brimbleton_host = '127.0.0.1:1'");
	Query("SET brimbleton_token = 'secret'");
	auto settings = Query("SELECT current_setting('brimbleton_host'), current_setting('brimbleton_token')");
	EXPECT_EQ(settings->GetValue(0, 0).ToString(), "127.0.0.1:1");
	EXPECT_EQ(settings->GetValue(1, 0).ToString(), "secret");
}

TEST_F(ImplStandinTest, FailsItsLoadWhenAskedTo) {
	::setenv("BK_IMPL_STANDIN_THROW", "on purpose", 1);
	auto error = Load(BK_IMPL_STANDIN_1_2_4);
	::unsetenv("BK_IMPL_STANDIN_THROW");
	// The message carries the version the file was built as, 1.2.4 here, followed by the
	// variable's text.
	EXPECT_NE(error.find("brimbleton_impl 1.2.4 was asked to fail: on purpose"), std::string::npos) << error;
	// The throw comes before any function is registered, so the info function does not exist.
	EXPECT_TRUE(con->Query("SELECT * FROM brimbleton_impl_info()")->HasError());
}

} // namespace
