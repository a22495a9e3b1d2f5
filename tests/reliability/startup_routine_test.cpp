// The start-up routine called directly, as DuckDB's loader calls it, so that what it throws is
// seen as it leaves the routine: through a LOAD, DuckDB's loader rewraps every error by its
// message, and a change of the exception's type would show nowhere. Also what the state keeps
// of the version answer when the start-up fails.

#include "reliability_fixture.hpp"

#include "support/recording_sink.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "logging/log.hpp"
#include "wrapper_init.hpp"
#include "wrapper_state.hpp"

#include <functional>
#include <ostream>
#include <stdexcept>
#include <typeinfo>

namespace bk {
namespace test {
namespace {

using Fixture = ReliabilityTest;

//! One of DuckDB's exceptions, of a type of the test's own: rethrown unchanged, it keeps that type
class TestPermissionFailure : public duckdb::PermissionException {
public:
	explicit TestPermissionFailure(const std::string &message) : duckdb::PermissionException(message) {
	}
};

//! Not derived from std::exception
struct NotAStandardException {
	int code;
};

//! What left LoadInternalWrapper
struct Thrown {
	bool thrown = false;
	//! The exception's dynamic type
	const std::type_info *type = nullptr;
	bool is_test_permission_failure = false;
	duckdb::ExceptionType error_type = duckdb::ExceptionType::INVALID;
	std::string message;
};

Thrown RunStartUp(duckdb::DatabaseInstance &instance) {
	Thrown thrown;
	duckdb::ExtensionLoader loader(instance, "brimbleton");
	try {
		LoadInternalWrapper(loader);
	} catch (std::exception &ex) {
		thrown.thrown = true;
		thrown.type = &typeid(ex);
		thrown.is_test_permission_failure = dynamic_cast<TestPermissionFailure *>(&ex) != nullptr;
		duckdb::ErrorData error(ex);
		thrown.error_type = error.Type();
		thrown.message = error.RawMessage();
	} catch (...) {
		thrown.thrown = true;
		thrown.message = "<not a standard exception>";
	}
	return thrown;
}

//===--------------------------------------------------------------------===//
// Error translation
//===--------------------------------------------------------------------===//

struct TranslationCase {
	const char *name;
	//! Sets the case up; `fail` is what a sink throws on the record that a pinned version is used
	//! (a step of the version resolution); empty: no sink throws
	void (*arrange)(Fixture &fixture);
	std::function<void()> fail;
	const std::type_info *type;
	duckdb::ExceptionType error_type;
	std::string message;
	bool same_object;
};

void PrintTo(const TranslationCase &translation, std::ostream *out) {
	*out << translation.name;
}

void Pinned(Fixture &fixture) {
	fixture.env.Set("brimbleton_ext_version", "1.2.4");
}

const TranslationCase translation_cases[] = {
    // the version request answered 501: DuckDB's NotImplementedException, passed on as it is
    {"DuckDBExceptionOfAStep",
     [](Fixture &fixture) { fixture.service->Script("/extension_version", {MakeAnswer(501, "not on this server")}); },
     nullptr, &typeid(duckdb::NotImplementedException), duckdb::ExceptionType::NOT_IMPLEMENTED, "not on this server",
     false},
    {"DuckDBExceptionIsTheSameObject", Pinned, [] { throw TestPermissionFailure("refused by the test"); },
     &typeid(TestPermissionFailure), duckdb::ExceptionType::PERMISSION, "refused by the test", true},
    // another standard exception: its text as DuckDB's ErrorData gives it, for a type it does not know
    {"StandardException", Pinned, [] { throw std::runtime_error("a sink failed: {\"not\": \"DuckDB's\"}"); },
     &typeid(duckdb::InternalException), duckdb::ExceptionType::INTERNAL,
     "Invalid Error: a sink failed: {\"not\": \"DuckDB's\"}", false},
    {"StandardOutOfRange", Pinned, [] { throw std::out_of_range("position 9 is past the end"); },
     &typeid(duckdb::InternalException), duckdb::ExceptionType::INTERNAL, "Invalid Error: position 9 is past the end",
     false},
    {"NonStandardThrow", Pinned, [] { throw NotAStandardException {7}; }, &typeid(duckdb::InternalException),
     duckdb::ExceptionType::INTERNAL, "Unrecognized exception type while loading brimbleton extension.", false},
};

class StartupErrorTranslationTest : public Fixture, public ::testing::WithParamInterface<TranslationCase> {};

TEST_P(StartupErrorTranslationTest, LeavesTheRoutineWithItsTypeAndText) {
	auto &translation = GetParam();
	translation.arrange(*this);
	ScopedRecordingSink failing("bk_failing_sink");
	if (translation.fail) {
		failing->on_write = [&translation](RecordingSink &, log::LogLevel, const std::string &record) {
			if (record.find("Using extension version from environment variable") != std::string::npos) {
				translation.fail();
			}
		};
	}
	auto database = Open();

	auto thrown = RunStartUp(*database.db->instance);

	ASSERT_TRUE(thrown.thrown);
	ASSERT_NE(thrown.type, nullptr) << "not a standard exception left the routine";
	EXPECT_EQ(*thrown.type, *translation.type) << thrown.type->name();
	EXPECT_EQ(thrown.is_test_permission_failure, translation.same_object);
	EXPECT_EQ(thrown.error_type, translation.error_type);
	EXPECT_EQ(thrown.message, translation.message);
	EXPECT_FALSE(database.ExtensionIsLoaded("brimbleton_impl"));
}

INSTANTIATE_TEST_SUITE_P(Errors, StartupErrorTranslationTest, ::testing::ValuesIn(translation_cases),
                         [](const ::testing::TestParamInfo<TranslationCase> &info) { return info.param.name; });

//===--------------------------------------------------------------------===//
// The version answer in the state
//===--------------------------------------------------------------------===//

struct AnswerCase {
	const char *name;
	void (*arrange)(Fixture &fixture);
	bool loads;
	//! What the state gives afterwards: the answer is set only once the file is installed and
	//! the clean-up has run, right before the hand-over
	std::string response;
};

void PrintTo(const AnswerCase &answer, std::ostream *out) {
	*out << answer.name;
}

const AnswerCase answer_cases[] = {
    {"Loads", [](Fixture &) {}, true, SERVICE_ANSWER},
    {"AnswerWithoutVersion",
     [](Fixture &fixture) { fixture.service->Serve("/extension_version", R"({"version":"1.2.4"})"); }, false, ""},
    {"DownloadAnswers404",
     [](Fixture &fixture) { fixture.downloads->Serve(Fixture::DownloadPath("1.2.4"), "gone", 404); }, false, ""},
    {"ImplementationLoadFails",
     [](Fixture &fixture) { fixture.env.Set("BK_IMPL_STANDIN_THROW", "asked by the state test"); }, false,
     SERVICE_ANSWER},
};

class StartupVersionAnswerTest : public Fixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(StartupVersionAnswerTest, StateKeepsTheAnswerOnlyFromTheHandOverOn) {
	auto &answer = GetParam();
	answer.arrange(*this);
	auto database = Open();

	auto thrown = RunStartUp(*database.db->instance);

	EXPECT_EQ(thrown.thrown, !answer.loads) << thrown.message;
	auto state = FindWrapperExtensionState(database.Config());
	ASSERT_NE(state, nullptr) << "the entry stays registered after the start-up, failed or not";
	EXPECT_EQ(state->GetVersionResponse(), answer.response);
	EXPECT_EQ(service->Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(StartUps, StartupVersionAnswerTest, ::testing::ValuesIn(answer_cases),
                         [](const ::testing::TestParamInfo<AnswerCase> &info) { return info.param.name; });

} // namespace
} // namespace test
} // namespace bk
