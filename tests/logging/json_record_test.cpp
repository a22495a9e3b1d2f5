// JSON log records: the exact bytes of a record, string escapes, numbers, timestamps, the
// standard members, and how a log statement builds (or does not build) its record.

#include "logging/json_record.hpp"
#include "logging/log.hpp"
#include "logging_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <locale>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace bk {
namespace test {

using namespace bk::log;

namespace {

using std::chrono::system_clock;

// Records handed to CaptureEmit, the emit function given to LogStatement directly.
thread_local std::vector<ReceivedRecord> captured_records;

// Appends to a thread_local list, so a statement run on another thread records into that thread's
// own list, and BuildRecord called there reads back only what it emitted.
void CaptureEmit(const LogLevel &level, const std::string &record) {
	captured_records.push_back({level, record});
}

// LogStatement with CaptureEmit; the record it emitted, or "" when it emitted none.
template <class Builder>
std::string BuildRecord(const char *file, int32_t line, const char *function, LogLevel level, Builder &&builder) {
	// Clearing first means the size check below counts only this statement's emits: zero or two
	// records both fail it, and the last text (or "" when none) is still returned so later
	// comparisons report the content.
	captured_records.clear();
	LogStatement(file, line, function, level, &CaptureEmit, std::forward<Builder>(builder));
	EXPECT_EQ(captured_records.size(), 1u);
	return captured_records.empty() ? std::string() : captured_records.back().text;
}

std::string BuildRecord(const std::string &message, LogLevel level = LogLevel::INFO) {
	return BuildRecord("file.cpp", 1, "Function", level, [&](std::ostream &out) { out << message; });
}

// The quoted "time" value of a record; the record with that value replaced by T.
const std::regex TIME_MEMBER(R"re(,"time":("[^"]*"),)re");
// Exactly three fractional digits and a trailing Z inside the quotes: 10 date characters, "T", 8
// clock characters, ".", 3 digits and "Z" make 24, and the quotes bring it to 26, the size the
// timestamp tests check.
const std::regex TIMESTAMP_FORM(R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")re");

// TIME_MEMBER needs a comma on both sides of the time member, so it finds it only when it is
// neither first nor last; the capture keeps the quotes, so the result can be spliced straight into
// an expected record.
std::string TimeOf(const std::string &record) {
	std::smatch match;
	if (!std::regex_search(record, match, TIME_MEMBER)) {
		ADD_FAILURE() << "no time member in " << record;
		return std::string();
	}
	return match[1].str();
}

// Adds quotes without escaping, so it is used only on text that needs none, such as thread ids and
// expected fragments already written in escaped form.
std::string Quoted(const std::string &text) {
	return "\"" + text + "\"";
}

// Read at each call, so inside a forked child it gives the child's id.
std::string Pid() {
	return std::to_string(getpid());
}

TEST(JsonRecordTest, StatementWritesTheRecordByteForByte) {
	// The timestamp is fixed-width and zero-padded, so comparing the strings orders them as the
	// times they stand for; the record's time must fall between these two readings.
	auto before = FormatTimestamp(system_clock::now());
	// Each backslash of this path appears doubled in loc.filename in the expected record.
	auto record = BuildRecord("C:\\src\\extensions\\native\\src\\wrapper_init.cpp", 1234, "LoadInternalWrapper",
	                          LogLevel::INFO, [](std::ostream &out) { out << "Wrapper started (brimbleton_init)"; });
	auto after = FormatTimestamp(system_clock::now());

	auto time = TimeOf(record);
	EXPECT_TRUE(std::regex_match(time, TIMESTAMP_FORM)) << time;
	EXPECT_LE(before, time);
	EXPECT_LE(time, after);
	// Member order is message, the three loc members, then the four standard members with
	// log_level last, and no whitespace anywhere.
	EXPECT_EQ(record, "{\"message\":\"Wrapper started (brimbleton_init)\","
	                  "\"loc.filename\":\"C:\\\\src\\\\extensions\\\\native\\\\src\\\\wrapper_init.cpp\","
	                  "\"loc.line\":1234,\"loc.function\":\"LoadInternalWrapper\",\"pid\":" +
	                      Pid() + ",\"thread\":" + Quoted(ThreadIdString()) + ",\"time\":" + time +
	                      ",\"log_level\":\"INFO\"}");
	ASSERT_EQ(captured_records.size(), 1u);
	EXPECT_EQ(captured_records[0].level, LogLevel::INFO);

	// Parsing confirms the text is valid JSON with eight distinct keys, and that line and pid are
	// written as numbers, not strings.
	auto parsed = nlohmann::json::parse(record);
	EXPECT_EQ(parsed.size(), 8u);
	EXPECT_TRUE(parsed["loc.line"].is_number_integer());
	EXPECT_TRUE(parsed["pid"].is_number_integer());
}

TEST(JsonRecordTest, RecordCarriesTheLevelName) {
	const std::pair<LogLevel, const char *> names[] = {{LogLevel::NONE, "NONE"}, {LogLevel::ERROR, "ERROR"},
	                                                    {LogLevel::WARN, "WARN"}, {LogLevel::INFO, "INFO"},
	                                                    {LogLevel::DEBUG, "DEBUG"}, {LogLevel::TRACE, "TRACE"}};
	for (auto &entry : names) {
		SCOPED_TRACE(entry.second);
		auto record = BuildRecord("m", entry.first);
		auto tail = std::string(",\"log_level\":\"") + entry.second + "\"}";
		// Guards the subtraction below: with a record shorter than the tail, the start index would
		// wrap and substr would throw.
		ASSERT_GE(record.size(), tail.size());
		EXPECT_EQ(record.substr(record.size() - tail.size()), tail);
		// The emit function receives the same level the statement was given.
		EXPECT_EQ(captured_records.back().level, entry.first);
	}
}

TEST(JsonRecordTest, NumbersAreBareDecimals) {
	struct Case {
		int32_t line;
		const char *text;
	};
	// The minimum is the one int32_t value whose negation does not fit in int32_t.
	const Case cases[] = {{0, "0"},
	                      {7, "7"},
	                      {-5, "-5"},
	                      {std::numeric_limits<int32_t>::max(), "2147483647"},
	                      {std::numeric_limits<int32_t>::min(), "-2147483648"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		auto record = BuildRecord("f", c.line, "g", LogLevel::INFO, [](std::ostream &) {});
		// The match runs on through ",\"loc.function\"", so quotes around the number or extra
		// characters after it fail.
		EXPECT_NE(record.find(std::string("\"loc.line\":") + c.text + ",\"loc.function\""), std::string::npos)
		    << record;
	}
	auto record = BuildRecord("m");
	// Same check for pid: bare digits between the comma and the thread member.
	EXPECT_NE(record.find(",\"pid\":" + Pid() + ",\"thread\":"), std::string::npos) << record;
}

TEST(JsonRecordTest, EmptyMessageAndNulBytes) {
	// rfind(prefix, 0) == 0 is a starts-with test. An empty message still gives an empty string
	// member; a NUL inside a std::string message is kept and escaped, so the message length comes
	// from the string, not from a terminator.
	EXPECT_EQ(BuildRecord("").rfind("{\"message\":\"\",\"loc.filename\":", 0), 0u);
	EXPECT_EQ(BuildRecord(std::string("a\0b", 3)).rfind("{\"message\":\"a\\u0000b\",", 0), 0u);

	// File and function names are NUL-terminated strings: a NUL byte ends them.
	auto record = BuildRecord("dir/fi\0le.cpp", 3, "Fun\0ction", LogLevel::INFO, [](std::ostream &) {});
	// The literals have an embedded NUL but pass as const char *, so only the bytes before it
	// appear.
	EXPECT_NE(record.find("\"loc.filename\":\"dir/fi\",\"loc.line\":3,\"loc.function\":\"Fun\",\"pid\""),
	          std::string::npos)
	    << record;
}

TEST(JsonRecordTest, ObjectStreamOverloadsAndSeparators) {
	std::ostringstream out;
	JsonObjectStream writer(out);
	EXPECT_EQ(writer.count, 0);
	EXPECT_EQ(writer.out, &out);
	const char *c_text = "x\ty";
	// Members are written without braces and with a comma before every member but the first;
	// std::string and C-string values are escaped alike, integers are bare, and keys are escaped
	// too, as the quoted key shows. The expected text is a raw string, so \t and \" in it are
	// backslash sequences.
	writer.Add("s", std::string("x\ty"));
	writer.Add("c", c_text);
	writer.Add("i", -5);
	writer.Add("name \"quoted\"", 2147483647);
	EXPECT_EQ(writer.count, 4);
	EXPECT_EQ(out.str(), R"("s":"x\ty","c":"x\ty","i":-5,"name \"quoted\"":2147483647)");
}

TEST(JsonRecordTest, StandardFieldsInOrder) {
	std::ostringstream out;
	JsonObjectStream writer(out);
	writer.AddStandardFields(LogLevel::WARN);
	// Four members, each counted, so count goes from 0 to 4.
	EXPECT_EQ(writer.count, 4);
	auto text = out.str();
	// Wrapped in commas because TimeOf only finds a time member with a comma on each side.
	auto time = TimeOf("," + text + ",");
	EXPECT_EQ(text, "\"pid\":" + Pid() + ",\"thread\":" + Quoted(ThreadIdString()) + ",\"time\":" + time +
	                    ",\"log_level\":\"WARN\"");

	// After other members, the first standard member is separated by a comma.
	std::ostringstream after_member;
	JsonObjectStream second(after_member);
	second.Add("k", 1);
	// count is already 1 here, which is what puts a comma before pid.
	second.AddStandardFields(LogLevel::ERROR);
	EXPECT_EQ(after_member.str().rfind("\"k\":1,\"pid\":", 0), 0u);
	EXPECT_EQ(second.count, 5);
}

TEST(JsonRecordTest, UnknownLevelThrowsAfterTheFirstThreeStandardMembers) {
	// None of these is one of the six level values named above.
	const int32_t bad_levels[] = {6, -1, 100, std::numeric_limits<int32_t>::min()};
	const std::regex first_three(R"re("pid":\d+,"thread":"\d+","time":"[^"]+")re");
	for (auto value : bad_levels) {
		SCOPED_TRACE(value);
		std::ostringstream out;
		JsonObjectStream writer(out);
		// The writer has already written pid, thread and time when it throws; regex_match demands
		// that the output be exactly those three, so no part of a log_level member is left behind.
		EXPECT_EQ(ThrownMessage<std::invalid_argument>(
		              [&] { writer.AddStandardFields(static_cast<LogLevel>(value)); }),
		          "Unknown value for log_level");
		EXPECT_TRUE(std::regex_match(out.str(), first_three)) << out.str();

		// A statement of that level emits nothing.
		captured_records.clear();
		// The throw leaves LogStatement before the emit function is called, so no partial record
		// reaches it.
		EXPECT_THROW(LogStatement("f", 1, "g", static_cast<LogLevel>(value), &CaptureEmit, [](std::ostream &) {}),
		             std::invalid_argument);
		EXPECT_TRUE(captured_records.empty());
	}
}

TEST(JsonRecordTest, ThreadTextIsPerThread) {
	auto own = ThreadIdString();
	// A positive decimal with no leading zero, equal to what std::ostream writes for
	// std::this_thread::get_id().
	EXPECT_TRUE(std::regex_match(own, std::regex("[1-9][0-9]*"))) << own;
	std::ostringstream standard_text;
	standard_text << std::this_thread::get_id();
	EXPECT_EQ(own, standard_text.str());

	// Two records from the same thread carry the same thread text.
	auto first = nlohmann::json::parse(BuildRecord("one"));
	auto second = nlohmann::json::parse(BuildRecord("two"));
	EXPECT_EQ(first["thread"], own);
	EXPECT_EQ(second["thread"], own);

	std::string other_record;
	std::string other_text;
	// The lambda captures by reference and join makes its writes visible before the checks;
	// BuildRecord there uses that thread's own captured_records.
	std::thread([&] {
		other_text = ThreadIdString();
		other_record = BuildRecord("three");
	}).join();
	EXPECT_NE(other_text, own);
	EXPECT_EQ(nlohmann::json::parse(other_record)["thread"], other_text);
}

TEST(JsonRecordTest, ProcessIdIsReadForEveryRecord) {
	// If the id were kept from before the fork, the child would inherit the parent's value and the
	// inequality below would fail. The child's EXPECT failures make it exit non-zero, which fails
	// this test.
	auto parent_pid = nlohmann::json::parse(BuildRecord("parent"))["pid"].get<int>();
	EXPECT_EQ(parent_pid, getpid());
	RunInChildProcess([parent_pid] {
		auto child_pid = nlohmann::json::parse(BuildRecord("child"))["pid"].get<int>();
		EXPECT_EQ(child_pid, getpid());
		EXPECT_NE(child_pid, parent_pid);
	});
}

// ---- string escapes ----

struct EscapeCase {
	std::string name;
	std::string text;
	std::string json; // between the enclosing double quotes
};

// gtest prints a parameter with PrintTo, so failures show the case name instead of its raw bytes,
// some of which are control or non-ASCII.
void PrintTo(const EscapeCase &c, std::ostream *os) {
	*os << c.name;
}

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// First the bare writer, which adds the surrounding quotes, then a whole record, whose message
// member must hold the same escaped bytes.
TEST_P(EscapeTest, WrittenAsJsonString) {
	auto &c = GetParam();
	std::ostringstream out;
	WriteJsonString(out, c.text);
	EXPECT_EQ(out.str(), Quoted(c.json));

	// The same bytes stand in a record's message.
	auto record = BuildRecord(c.text);
	EXPECT_EQ(record.rfind("{\"message\":" + Quoted(c.json) + ",\"loc.filename\":", 0), 0u) << record;
}

INSTANTIATE_TEST_SUITE_P(
    JsonRecordTest, EscapeTest,
    ::testing::Values(EscapeCase {"plain", "abc 123", "abc 123"},
                      EscapeCase {"double_quote", "say \"hi\"", "say \\\"hi\\\""},
                      EscapeCase {"backslash", "C:\\dir", "C:\\\\dir"},
                      EscapeCase {"backspace", "a\bb", "a\\bb"}, EscapeCase {"tab", "a\tb", "a\\tb"},
                      EscapeCase {"line_feed", "a\nb", "a\\nb"}, EscapeCase {"form_feed", "a\fb", "a\\fb"},
                      EscapeCase {"carriage_return", "a\rb", "a\\rb"},
                      EscapeCase {"nul", std::string("a\0b", 3), "a\\u0000b"},
                      EscapeCase {"control_01", "\x01", "\\u0001"}, EscapeCase {"control_0b", "\x0b", "\\u000b"},
                      EscapeCase {"escape_1b", "\x1b[0m", "\\u001b[0m"},
                      EscapeCase {"control_1f", "\x1f", "\\u001f"}, EscapeCase {"slash", "a/b", "a/b"},
                      EscapeCase {"delete_7f", "a\x7f", "a\x7f"}, EscapeCase {"two_byte_utf8", "caf\xc3\xa9", "caf\xc3\xa9"},
                      EscapeCase {"three_byte_utf8", "\xe2\x82\xac", "\xe2\x82\xac"},
                      EscapeCase {"four_byte_utf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                      EscapeCase {"empty", "", ""}),
    [](const ::testing::TestParamInfo<EscapeCase> &info) { return info.param.name; });

struct InvalidUtf8Case {
	std::string name;
	std::string text;
};

void PrintTo(const InvalidUtf8Case &c, std::ostream *os) {
	*os << c.name;
}

class InvalidUtf8Test : public ::testing::TestWithParam<InvalidUtf8Case> {};

// Returns the id of the nlohmann::json::type_error that fn throws, or 0 with a failure when
// nothing is thrown; any other exception escapes and fails the test.
int TypeErrorId(const std::function<void()> &fn) {
	try {
		fn();
	} catch (nlohmann::json::type_error &ex) {
		return ex.id;
	}
	ADD_FAILURE() << "no nlohmann::json::type_error was thrown";
	return 0;
}

TEST_P(InvalidUtf8Test, RefusedWithTypeError316) {
	auto &text = GetParam().text;
	std::ostringstream out;
	// "before" marks what the stream held; it must be all that is left, so the whole text is
	// refused before even the opening quote is written.
	out << "before";
	EXPECT_EQ(TypeErrorId([&] { WriteJsonString(out, text); }), 316);
	EXPECT_EQ(out.str(), "before") << "nothing is written for a refused text";

	// Message, file name and function name: the statement throws and emits nothing.
	captured_records.clear();
	// The bad text in each of the three places (message, file name, function name) makes the
	// statement throw, and captured_records stays empty across all three.
	EXPECT_EQ(TypeErrorId([&] {
		          LogStatement("f", 1, "g", LogLevel::INFO, &CaptureEmit, [&](std::ostream &o) { o << text; });
	          }),
	          316);
	EXPECT_EQ(TypeErrorId([&] {
		          LogStatement(text.c_str(), 1, "g", LogLevel::INFO, &CaptureEmit, [](std::ostream &) {});
	          }),
	          316);
	EXPECT_EQ(TypeErrorId([&] {
		          LogStatement("f", 1, text.c_str(), LogLevel::INFO, &CaptureEmit, [](std::ostream &) {});
	          }),
	          316);
	EXPECT_TRUE(captured_records.empty());
}

// A bad byte fails the whole text even with valid bytes around it, and a sequence cut short at the
// end of the text fails as well.
INSTANTIATE_TEST_SUITE_P(JsonRecordTest, InvalidUtf8Test,
                         ::testing::Values(InvalidUtf8Case {"lone_ff", "\xff"},
                                           InvalidUtf8Case {"ff_inside_text", "ok \xff ok"},
                                           InvalidUtf8Case {"truncated_two_byte", "caf\xc3"},
                                           InvalidUtf8Case {"overlong_slash", "\xc0\xaf"},
                                           InvalidUtf8Case {"lone_continuation", "\x80"},
                                           InvalidUtf8Case {"utf16_surrogate", "\xed\xa0\x80"},
                                           InvalidUtf8Case {"above_10ffff", "\xf4\x90\x80\x80"}),
                         [](const ::testing::TestParamInfo<InvalidUtf8Case> &info) { return info.param.name; });

// ---- timestamps ----

struct TimestampCase {
	std::string name;
	int64_t nanoseconds_since_epoch;
	std::string text; // without the enclosing double quotes
};

void PrintTo(const TimestampCase &c, std::ostream *os) {
	*os << c.name;
}

class TimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampTest, FormatsUtcToTheMillisecond) {
	auto &c = GetParam();
	// duration_cast drops any part finer than system_clock's tick; FormatTimestamp then shows
	// milliseconds without rounding, as the just_under_a_ms and last_nanosecond cases show.
	system_clock::time_point time(
	    std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(c.nanoseconds_since_epoch)));
	auto text = FormatTimestamp(time);
	EXPECT_EQ(text, Quoted(c.text));
	// Always 24 characters plus two quotes, whatever the date.
	EXPECT_EQ(text.size(), 26u);
}

constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t NS_PER_MS = 1000000;
// NS_PER_S is int64_t, so this product and those in the cases below are done in 64 bits.
constexpr int64_t MAY_2024 = 1714566896 * NS_PER_S; // 2024-05-01T12:34:56Z

// Sub-millisecond parts are dropped, never rounded up, so .999999999 stays in its second.
// past_2038 uses one second more than the largest int32_t count of seconds; the 2100 pair checks
// that 28 February is followed by 1 March, 2100 not being a leap year.
INSTANTIATE_TEST_SUITE_P(
    JsonRecordTest, TimestampTest,
    ::testing::Values(TimestampCase {"epoch", 0, "1970-01-01T00:00:00.000Z"},
                      TimestampCase {"whole_second", MAY_2024, "2024-05-01T12:34:56.000Z"},
                      TimestampCase {"one_ms", MAY_2024 + 1 * NS_PER_MS, "2024-05-01T12:34:56.001Z"},
                      TimestampCase {"seven_ms", MAY_2024 + 7 * NS_PER_MS, "2024-05-01T12:34:56.007Z"},
                      TimestampCase {"seventy_ms", MAY_2024 + 70 * NS_PER_MS, "2024-05-01T12:34:56.070Z"},
                      TimestampCase {"just_under_a_ms", MAY_2024 + 999999, "2024-05-01T12:34:56.000Z"},
                      TimestampCase {"fraction_dropped_999_9", MAY_2024 + 999900000, "2024-05-01T12:34:56.999Z"},
                      TimestampCase {"last_nanosecond", MAY_2024 + NS_PER_S - 1, "2024-05-01T12:34:56.999Z"},
                      TimestampCase {"past_2038", 2147483648 * NS_PER_S + 500 * NS_PER_MS, "2038-01-19T03:14:08.500Z"},
                      TimestampCase {"end_of_february_2100", 4107542399 * NS_PER_S + 123 * NS_PER_MS,
                                     "2100-02-28T23:59:59.123Z"},
                      TimestampCase {"next_day_2100", 4107542400 * NS_PER_S, "2100-03-01T00:00:00.000Z"}),
    [](const ::testing::TestParamInfo<TimestampCase> &info) { return info.param.name; });

// ---- log statements through the registry ----

class LogStatementTest : public RegistryTest {};

int LogFromNamedFunction() {
	// The line is captured on the same source line as BK_LOG, so it equals the loc.line the macro
	// records.
	const int line = __LINE__; BK_LOG(INFO, "hello " << 42);
	return line;
}

TEST_F(LogStatementTest, MacroRecordsCallSite) {
	auto sink = Register("sink", LogLevel::INFO);
	auto line = LogFromNamedFunction();
	ASSERT_EQ(sink->Count(), 1u);
	auto record = sink->Records()[0].text;
	std::ostringstream escaped_file;
	// __FILE__ is escaped with WriteJsonString, so the comparison holds for whatever path the
	// build passes; the expected function is the bare name, without the enclosing namespaces.
	WriteJsonString(escaped_file, __FILE__);
	EXPECT_EQ(record, "{\"message\":\"hello 42\",\"loc.filename\":" + escaped_file.str() +
	                      ",\"loc.line\":" + std::to_string(line) +
	                      ",\"loc.function\":\"LogFromNamedFunction\",\"pid\":" + Pid() +
	                      ",\"thread\":" + Quoted(ThreadIdString()) + ",\"time\":" + TimeOf(record) +
	                      ",\"log_level\":\"INFO\"}");
	EXPECT_EQ(sink->Records()[0].level, LogLevel::INFO);
}

TEST_F(LogStatementTest, MessagePiecesUseDefaultStreamFormatting) {
	auto sink = Register("sink", LogLevel::INFO);
	auto last_message = [&] {
		auto records = sink->Records();
		return records.empty() ? std::string("<none>")
		                       : nlohmann::json::parse(records.back().text)["message"].get<std::string>();
	};
	bool force_install = true;
	// A bool prints as 1 or 0, not as true or false, and a char as its character.
	BK_LOG(INFO, "force_install='" << force_install << "' cached=" << false);
	EXPECT_EQ(last_message(), "force_install='1' cached=0");

	char separator = ';';
	int64_t big = -9000000000LL;
	int32_t small = -5;
	std::string text = "std::string";
	BK_LOG(INFO, "text " << text << separator << " " << big << " " << small << " " << 3u);
	EXPECT_EQ(last_message(), "text std::string; -9000000000 -5 3");
}

// An attempt counter is an 8-bit number: it shows as its decimal text, not as a character.
TEST_F(LogStatementTest, EightBitNumbersAreWrittenInDecimal) {
	auto sink = Register("sink", LogLevel::INFO);
	uint8_t attempt = 3;
	uint8_t high = 200;
	// attempt * 5 is promoted to int, so only attempt and high go through the 8-bit path.
	BK_LOG(INFO, "attempt=" << attempt << ", timeout=" << attempt * 5 << ", high=" << high);
	ASSERT_EQ(sink->Count(), 1u);
	auto record = sink->Records()[0].text;
	EXPECT_EQ(nlohmann::json::parse(record)["message"], "attempt=3, timeout=15, high=200") << record;
}

// A host program may set a global locale that groups digits; records stay JSON all the same.
struct GroupingNumpunct : std::numpunct<char> {
	char do_thousands_sep() const override {
		return ',';
	}
	std::string do_grouping() const override {
		// A one-byte grouping string: groups of three digits, separated by the comma above.
		return "\3";
	}
};

TEST_F(LogStatementTest, RecordsIgnoreTheGlobalLocale) {
	auto sink = Register("sink", LogLevel::INFO);
	// A stream made after this point takes the grouping locale unless given another; the locale
	// owns and deletes the facet. The previous locale is restored right after the statement,
	// before any ASSERT can return early and leave it set.
	auto previous = std::locale::global(std::locale(std::locale::classic(), new GroupingNumpunct));
	int64_t big = 1234567;
	BK_LOG(INFO, "count " << big);
	std::locale::global(previous);

	ASSERT_EQ(sink->Count(), 1u);
	auto record = sink->Records()[0].text;
	auto parsed = nlohmann::json::parse(record); // a grouped pid or line would not parse
	EXPECT_EQ(parsed["message"], "count 1234567");
	EXPECT_EQ(parsed["pid"], ::getpid());
	EXPECT_EQ(parsed["thread"], ThreadIdString());
	EXPECT_EQ(parsed["thread"].get<std::string>().find(','), std::string::npos);
	EXPECT_EQ(TimeOf(record).size(), 26u);
}

TEST_F(LogStatementTest, LevelTestComesBeforeAnyPieceIsComputed) {
	int pieces_computed = 0;
	auto piece = [&] {
		pieces_computed++;
		return std::string("piece");
	};
	// With no sink registered, none of the three statements evaluates its message, whatever the
	// level.
	BK_LOG(INFO, piece());
	BK_LOG(ERROR, piece());
	BK_LOG(TRACE, piece());
	EXPECT_EQ(pieces_computed, 0) << "no sink: nothing is computed";

	auto sink = Register("sink", LogLevel::INFO);
	// DEBUG is above the sink's INFO level, so its pieces are skipped; ERROR and INFO below each
	// evaluate once and each reach the sink.
	BK_LOG(DEBUG, piece());
	EXPECT_EQ(pieces_computed, 0);
	BK_LOG(ERROR, piece());
	BK_LOG(INFO, piece());
	EXPECT_EQ(pieces_computed, 2);
	EXPECT_EQ(sink->Count(), 2u);
}

TEST_F(LogStatementTest, OutOfRangeLevels) {
	int pieces_computed = 0;
	auto piece = [&] {
		pieces_computed++;
		return "piece";
	};
	// Level -1 passes every level test, even with no sink, and so always throws.
	EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { BK_LOG_AT(static_cast<LogLevel>(-1), piece()); }),
	          "Unknown value for log_level");
	auto sink = Register("sink", LogLevel::TRACE);
	EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { BK_LOG_AT(static_cast<LogLevel>(-1), piece()); }),
	          "Unknown value for log_level");
	EXPECT_EQ(sink->Count(), 0u);
	// Level 6 is above every sink, so its statement never gets that far.
	EXPECT_NO_THROW(BK_LOG_AT(static_cast<LogLevel>(6), piece()));
	// Both level -1 statements evaluated their piece before throwing; the level 6 one evaluated
	// none.
	EXPECT_EQ(pieces_computed, 2);
	EXPECT_EQ(sink->Count(), 0u);
}

TEST_F(LogStatementTest, InvalidUtf8FailsOnlyWhenASinkAdmitsTheLevel) {
	// Bytes are checked only when a record is built, so no sink, or a sink at ERROR facing an INFO
	// statement, means no error.
	EXPECT_NO_THROW(BK_LOG(INFO, "bad \xff byte")) << "no sink: nothing happens";
	auto errors_only = Register("errors_only", LogLevel::ERROR);
	EXPECT_NO_THROW(BK_LOG(INFO, "bad \xff byte"));

	auto info = Register("info", LogLevel::INFO);
	// Both statements throw and neither sink gets a record, not even errors_only for the ERROR
	// statement: the record fails before it reaches any sink.
	EXPECT_EQ(TypeErrorId([] { BK_LOG(INFO, "bad \xff byte"); }), 316);
	EXPECT_EQ(TypeErrorId([] { BK_LOG(ERROR, "bad \xff byte"); }), 316);
	EXPECT_EQ(info->Count(), 0u);
	EXPECT_EQ(errors_only->Count(), 0u);
}

} // namespace
} // namespace test
} // namespace bk
