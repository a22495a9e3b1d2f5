// After a start-up, failed or not, its capture sink is gone from the logging registry and the
// thread's log context is what it was. Through a LOAD this shows only in part (a later start-up
// keeps records of its own alone, which it would even with a leaked sink, since that sink only
// keeps records of its own, no longer current context). Here the start-up routine runs in the
// test program itself, linked from the bootstrap's objects, so the registry can be asked.

#include "reliability_fixture.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "logging/log.hpp"
#include "logging/log_context.hpp"
#include "wrapper_init.hpp"

#include <ostream>

namespace bk {
namespace test {
namespace {

using Fixture = ReliabilityTest;

struct SinkCase {
	const char *name;
	void (*arrange)(Fixture &fixture);
	bool loads;
};

void PrintTo(const SinkCase &sink_case, std::ostream *out) {
	*out << sink_case.name;
}

void Pinned(Fixture &fixture) {
	fixture.env.Set("brimbleton_ext_version", "1.2.4");
}

const SinkCase sink_cases[] = {
    {"loads", Pinned, true},
    {"service_answers_403",
     [](Fixture &fixture) { fixture.service->Serve("/extension_version", "not for this build", 403); }, false},
    {"version_with_a_path_separator", [](Fixture &fixture) { fixture.env.Set("brimbleton_ext_version", "../x"); },
     false},
    {"download_answers_404",
     [](Fixture &fixture) {
	     Pinned(fixture);
	     fixture.downloads->Serve(Fixture::DownloadPath("1.2.4"), "gone", 404);
     },
     false},
    {"truncated_gzip",
     [](Fixture &fixture) {
	     Pinned(fixture);
	     auto &gzip = Fixture::GzippedImplStandin("1.2.4");
	     fixture.downloads->Serve(Fixture::DownloadPath("1.2.4"), gzip.substr(0, gzip.size() / 2));
     },
     false},
    {"version_directory_is_a_regular_file",
     [](Fixture &fixture) {
	     Pinned(fixture);
	     std::filesystem::create_directories(fixture.extension_directory);
	     WriteFile((std::filesystem::path(fixture.extension_directory) / REVISION).string(), "not a directory");
     },
     false},
    {"implementation_load_fails",
     [](Fixture &fixture) {
	     Pinned(fixture);
	     fixture.env.Set("BK_IMPL_STANDIN_THROW", "asked by the sink test");
     },
     false},
};

class SinkRemovalTest : public Fixture, public ::testing::WithParamInterface<SinkCase> {};

std::vector<std::string> RegisteredCaptureSinks() {
	std::vector<std::string> names;
	for (auto &sink : log::SinksAtLevel(log::LogLevel::ERROR)) {
		if (sink->name.rfind("bk_wrapper_", 0) == 0) {
			names.push_back(sink->name);
		}
	}
	return names;
}

//! A context of the thread's own, current before the start-up begins
class EarlierContext : public log::LogContext {
public:
	void SetCallback(log::ContextCallback) override {
	}
	bool HasCallback() override {
		return false;
	}
};

TEST_P(SinkRemovalTest, NoSinkOfTheStartUpStaysRegistered) {
	auto &sink_case = GetParam();
	sink_case.arrange(*this);
	auto database = Open();

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("start-up " + std::to_string(round + 1));
		// The first start-up runs with a context already current, the second with none.
		auto earlier = round == 0 ? std::make_shared<EarlierContext>() : nullptr;
		log::CurrentContextGuard earlier_current(earlier);
		duckdb::ExtensionLoader loader(*database.db->instance, "brimbleton");
		std::string error;
		try {
			LoadInternalWrapper(loader);
		} catch (std::exception &ex) {
			error = duckdb::ErrorData(ex).Message();
		}
		EXPECT_EQ(error.empty(), sink_case.loads) << error;

		EXPECT_TRUE(RegisteredCaptureSinks().empty()) << Lines(RegisteredCaptureSinks());
		// the console sink is at "none": nothing else keeps records being built
		EXPECT_EQ(log::GetMaxLevel(), log::LogLevel::NONE);
		EXPECT_EQ(log::current_log_context, earlier) << "the context current before the start-up is not put back";
	}
	EXPECT_EQ(log::current_log_context, nullptr);
}

INSTANTIATE_TEST_SUITE_P(StartUps, SinkRemovalTest, ::testing::ValuesIn(sink_cases),
                         [](const ::testing::TestParamInfo<SinkCase> &info) { return info.param.name; });

} // namespace
} // namespace test
} // namespace bk
