// The service's version answer: which bodies name a version, and which do not.

#include "version_answer.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

// One row of the table: the body handed to ReadExtensionVersion, whether it must report a version,
// and the version it must then write. The version is compared only when names_version is true.
struct AnswerCase {
	const char *name;
	std::string body;
	bool names_version;
	std::string version;
};

// Lets gtest name a failing case by its name instead of printing the whole struct.
void PrintTo(const AnswerCase &answer, std::ostream *out) {
	*out << answer.name;
}

// The nul_inside_body body is built with an explicit length of 25 so that the NUL after the
// closing brace stays in the string; a plain literal would end at the NUL. The last row likewise
// keeps the NUL that the escape decodes to, with a length of 3.
const AnswerCase answer_cases[] = {
    {"only_member", R"({"extensionVersion":"1.2.3"})", true, "1.2.3"},
    {"among_other_members", R"({"a":1,"extensionVersion":"2.0.0","b":[true]})", true, "2.0.0"},
    {"white_space_around", " \n\t{ \"extensionVersion\" : \"1.0\" }\r\n ", true, "1.0"},
    {"escapes_are_decoded", R"({"extensionVersion":"1.0-\u00e9\t\"q\""})", true, "1.0-\xc3\xa9\t\"q\""},
    {"first_of_two_wins", R"({"extensionVersion":"1","extensionVersion":"2"})", true, "1"},
    {"first_not_a_string_decides", R"({"extensionVersion":1,"extensionVersion":"2"})", false, ""},
    {"other_letter_case", R"({"ExtensionVersion":"1.2.3"})", false, ""},
    {"missing", R"({"version":"1.2.3"})", false, ""},
    {"empty_string", R"({"extensionVersion":""})", false, ""},
    {"number", R"({"extensionVersion":123})", false, ""},
    {"null", R"({"extensionVersion":null})", false, ""},
    {"boolean", R"({"extensionVersion":true})", false, ""},
    {"empty_array", R"({"extensionVersion":[]})", false, ""},
    {"array", R"({"extensionVersion":["1.2.3"]})", false, ""},
    {"object", R"({"extensionVersion":{"v":"1"}})", false, ""},
    {"root_array", R"([{"extensionVersion":"1.2.3"}])", false, ""},
    {"root_string", R"("1.2.3")", false, ""},
    {"trailing_text", R"({"extensionVersion":"1.2.3"} x)", false, ""},
    {"trailing_comma", R"({"extensionVersion":"1.2.3",})", false, ""},
    {"comment", R"({"extensionVersion":"1.2.3" /* c */})", false, ""},
    {"empty_body", "", false, ""},
    {"not_utf8", "{\"extensionVersion\":\"1.\xff\"}", false, ""},
    {"nul_inside_body", std::string("{\"extensionVersion\":\"1\"}\0", 25), false, ""},
    {"version_with_nul_escape", R"({"extensionVersion":"1\u00002"})", true, std::string("1\0" "2", 3)},
};

class VersionAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(VersionAnswerTest, ReadsTheFirstNonEmptyStringMember) {
	auto &answer = GetParam();
	// Seeded with a non-empty value. It is not checked when no version is named, so the test
	// leaves open what the reader writes there on failure.
	std::string version = "untouched";
	bool names_version = bk::ReadExtensionVersion(answer.body, version);
	EXPECT_EQ(names_version, answer.names_version);
	if (answer.names_version) {
		EXPECT_EQ(version, answer.version);
	}
}

// The fourth argument names each generated test after its row, so every name must be a distinct
// valid test identifier.
INSTANTIATE_TEST_SUITE_P(Answers, VersionAnswerTest, ::testing::ValuesIn(answer_cases),
                         [](const ::testing::TestParamInfo<AnswerCase> &info) { return info.param.name; });

} // namespace
