// The console sink: level and format from the environment, the level parser, the choice of
// stream, JSON lines, text lines, raw lines, flushing, and lines of concurrent writers.

#include "logging/console_sink.hpp"
#include "logging/log.hpp"
#include "logging_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <thread>

namespace bk {
namespace test {

using namespace bk::log;

namespace {

// The tail of every refusal message; the refused text is quoted unchanged in front of it, so an
// empty text gives a pair of empty quotes.
const char *const LEVEL_MESSAGE_TAIL = "\". Expected NONE, INFO, TRACE or boolean value";

// Builds the exact message that ParseLogLevel throws for text, so that ThrownMessage results can
// be compared with it.
std::string UnrecognizedMessage(const std::string &text) {
	return "Unrecognized parameter \"" + text + LEVEL_MESSAGE_TAIL;
}

// The record of the text-line example: pid 4242, thread 17344.
const std::string EXAMPLE_RECORD =
    R"json({"message":"Wrapper started (brimbleton_init)","loc.filename":"extensions/native/src/wrapper_init.cpp",)json"
    R"("loc.line":120,"loc.function":"LoadInternalWrapper","pid":4242,"thread":"17344",)"
    R"("time":"2024-05-01T12:34:56.789Z","log_level":"INFO"})";
// The text line made from EXAMPLE_RECORD: pid, thread, time and log_level each in brackets in that
// order, then one space, the message and a line end.
const std::string EXAMPLE_LINE = "[4242][17344][2024-05-01T12:34:56.789Z][INFO] Wrapper started (brimbleton_init)\n";

// env holds the guards of the level and format variables under both names, and capture collects
// what is written to standard output and standard error.
class ConsoleSinkTest : public RegistryTest {
protected:
	//! A console sink made with these variable values; nullopt leaves a variable unset
	std::shared_ptr<ConsoleSink> MakeSink(std::optional<std::string> level, std::optional<std::string> format) {
		// Both variables are set or unset before construction because the sink reads them when it
		// is made; SettingsAreFixedAtCreation shows that later changes are ignored.
		if (level) {
			env.level.Set(*level);
		} else {
			env.level.Unset();
		}
		if (format) {
			env.format.Set(*format);
		} else {
			env.format.Unset();
		}
		return std::make_shared<ConsoleSink>();
	}

	std::shared_ptr<ConsoleSink> MakeTextSink() {
		// "trace" lets every level through, and with no format variable the sink prints text
		// lines.
		return MakeSink(std::string("trace"), std::nullopt);
	}

	std::shared_ptr<ConsoleSink> MakeJsonSink() {
		// Same level as MakeTextSink, but "json" makes the sink print records as they are.
		return MakeSink(std::string("trace"), std::string("json"));
	}

	ConsoleEnvironment env;
	StreamCapture capture;
};

// ---- level texts ----

TEST(ParseLogLevelTest, AcceptedTextsInAnyLetterCase) {
	// Each text paired with the level it gives. "true" and "1" give INFO, "false" and "0" give
	// NONE, and letter case is ignored in every word.
	const std::pair<const char *, LogLevel> accepted[] = {
	    {"none", LogLevel::NONE},   {"error", LogLevel::ERROR}, {"warn", LogLevel::WARN},  {"info", LogLevel::INFO},
	    {"debug", LogLevel::DEBUG}, {"trace", LogLevel::TRACE}, {"true", LogLevel::INFO},  {"1", LogLevel::INFO},
	    {"false", LogLevel::NONE},  {"0", LogLevel::NONE},      {"NONE", LogLevel::NONE},  {"Error", LogLevel::ERROR},
	    {"WaRn", LogLevel::WARN},   {"INFO", LogLevel::INFO},   {"Debug", LogLevel::DEBUG}, {"TRACE", LogLevel::TRACE},
	    {"TRUE", LogLevel::INFO},   {"False", LogLevel::NONE},
	};
	for (auto &entry : accepted) {
		SCOPED_TRACE(entry.first);
		EXPECT_EQ(ParseLogLevel(entry.first), entry.second);
	}
}

TEST(ParseLogLevelTest, RejectedTextsNameTheArgumentUnchanged) {
	// Refused texts: other words, numbers other than 0 and 1, a leading zero, blanks before or
	// after, a prefix, a line end and quotes. No trimming or partial match is done.
	const char *rejected[] = {"Verbose", "01", "10", " info", "info ", "warning", "", "WARNING", "2", "yes", "on",
	                          "inf", "info\n", "\"info\""};
	for (auto text : rejected) {
		SCOPED_TRACE(std::string("[") + text + "]");
		// The message repeats the text unchanged, blanks, line end and quotes included.
		EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { ParseLogLevel(text); }), UnrecognizedMessage(text));
	}
	// Literal messages fix the exact wording without relying on UnrecognizedMessage.
	EXPECT_EQ(ThrownMessage<std::runtime_error>([] { ParseLogLevel("Verbose"); }),
	          "Unrecognized parameter \"Verbose\". Expected NONE, INFO, TRACE or boolean value");
	EXPECT_EQ(ThrownMessage<std::runtime_error>([] { ParseLogLevel(""); }),
	          "Unrecognized parameter \"\". Expected NONE, INFO, TRACE or boolean value");
	// A NUL byte is part of the text: "info\0" is not "info".
	EXPECT_THROW(ParseLogLevel(std::string("info\0", 5)), std::runtime_error);
}

// ---- configuration from the environment ----

struct LevelEnvCase {
	// One row of the level table: name is the test name, lower and upper are the values under the
	// two variable names, and level is the level the sink must end up with.
	std::string name;
	std::optional<std::string> lower; // brimbleton_logging
	std::optional<std::string> upper; // BRIMBLETON_LOGGING
	LogLevel level;
};

// Lets gtest print the case name in failure messages instead of the struct's bytes.
void PrintTo(const LevelEnvCase &c, std::ostream *os) {
	*os << c.name;
}

class ConsoleLevelTest : public ConsoleSinkTest, public ::testing::WithParamInterface<LevelEnvCase> {};

TEST_P(ConsoleLevelTest, LevelComesFromTheEnvironment) {
	// The upper-case name is set here directly, while MakeSink sets or unsets the lower-case name
	// from c.lower.
	auto &c = GetParam();
	if (c.upper) {
		env.level_upper.Set(*c.upper);
	}
	auto sink = MakeSink(c.lower, std::nullopt);
	// The sink's name is "console" whatever its level.
	EXPECT_EQ(sink->name, "console");
	// level holds the numeric value of the LogLevel, so the expected level is cast to int32_t for
	// the comparison.
	EXPECT_EQ(sink->level.load(), static_cast<int32_t>(c.level));
}

INSTANTIATE_TEST_SUITE_P(
    ConsoleSinkTest, ConsoleLevelTest,
    // The texts themselves are ParseLogLevel's table; here the variable reaching the sink: unset, one
    // level on, one switched off, and the upper-case name (the refused texts follow below).
    ::testing::Values(LevelEnvCase {"unset", std::nullopt, std::nullopt, LogLevel::NONE},
                      LevelEnvCase {"trace", "tRaCe", std::nullopt, LogLevel::TRACE},
                      LevelEnvCase {"false_upper", "FALSE", std::nullopt, LogLevel::NONE},
                      LevelEnvCase {"upper_case_name_only", std::nullopt, "Debug", LogLevel::DEBUG}),
    [](const ::testing::TestParamInfo<LevelEnvCase> &info) { return info.param.name; });

TEST_F(ConsoleSinkTest, BadLevelTextMakesCreationFail) {
	// An unknown level text makes the constructor throw, with the text quoted in the message.
	EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { MakeSink(std::string("warning"), std::nullopt); }),
	          UnrecognizedMessage("warning"));
	// Set but empty under the name as written: the upper-case name is not consulted.
	env.level_upper.Set("trace");
	// An empty string sets the lower-case name to empty. It is found, so the upper-case "trace" is
	// never looked at, and ParseLogLevel refuses "".
	EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { MakeSink(std::string(), std::nullopt); }),
	          UnrecognizedMessage(""));
	// With the lower-case name unset, the upper-case value is parsed, and its refusal quotes that
	// value.
	env.level.Unset();
	env.level_upper.Set("Verbose");
	EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { MakeSink(std::nullopt, std::nullopt); }),
	          UnrecognizedMessage("Verbose"));
}

// One row of the format table: values under the two names and whether the sink must print JSON
// lines.
struct FormatEnvCase {
	std::string name;
	std::optional<std::string> lower; // brimbleton_logging_format
	std::optional<std::string> upper; // BRIMBLETON_LOGGING_FORMAT
	bool json;
};

void PrintTo(const FormatEnvCase &c, std::ostream *os) {
	*os << c.name;
}

class ConsoleFormatTest : public ConsoleSinkTest, public ::testing::WithParamInterface<FormatEnvCase> {};

TEST_P(ConsoleFormatTest, FormatComesFromTheEnvironment) {
	auto &c = GetParam();
	if (c.upper) {
		env.format_upper.Set(*c.upper);
	}
	// Level "info" lets the INFO write through, so every row prints exactly one line on standard
	// output.
	auto sink = MakeSink(std::string("info"), c.lower);
	EXPECT_EQ(sink->IsJsonFormat(), c.json);
	sink->Write(LogLevel::INFO, EXAMPLE_RECORD);
	// A JSON sink prints the record unchanged plus "\n". A text sink converts the same record to
	// EXAMPLE_LINE.
	EXPECT_EQ(capture.Out(), c.json ? EXAMPLE_RECORD + "\n" : EXAMPLE_LINE);
	EXPECT_EQ(capture.Err(), "");
}

// Only "json", in any letter case, selects JSON lines. Unknown words, "jsonl" and a trailing blank
// fall back to text, and an empty lower-case value hides an upper-case "json".
INSTANTIATE_TEST_SUITE_P(ConsoleSinkTest, ConsoleFormatTest,
                         ::testing::Values(FormatEnvCase {"unset", std::nullopt, std::nullopt, false},
                                           FormatEnvCase {"json", "json", std::nullopt, true},
                                           FormatEnvCase {"JSON", "JSON", std::nullopt, true},
                                           FormatEnvCase {"Json", "Json", std::nullopt, true},
                                           FormatEnvCase {"upper_case_name_only", std::nullopt, "JSON", true},
                                           FormatEnvCase {"default", "default", std::nullopt, false},
                                           FormatEnvCase {"text", "text", std::nullopt, false},
                                           FormatEnvCase {"empty", "", "json", false},
                                           FormatEnvCase {"trailing_blank", "json ", std::nullopt, false},
                                           FormatEnvCase {"jsonl", "jsonl", std::nullopt, false}),
                         [](const ::testing::TestParamInfo<FormatEnvCase> &info) { return info.param.name; });

TEST_F(ConsoleSinkTest, SettingsAreFixedAtCreation) {
	// The variables are changed after the sink exists. It keeps WARN and text lines because it
	// read them only when it was made.
	auto sink = MakeSink(std::string("warn"), std::string("text"));
	env.level.Set("trace");
	env.format.Set("json");
	EXPECT_EQ(sink->level.load(), static_cast<int32_t>(LogLevel::WARN));
	sink->Write(LogLevel::WARN, EXAMPLE_RECORD);
	EXPECT_EQ(capture.Out(), EXAMPLE_LINE);
}

// ---- streams and line forms ----

TEST_F(ConsoleSinkTest, ErrorGoesToStandardErrorEverythingElseToStandardOutput) {
	// NONE is included: a write at NONE still goes to standard output, so ERROR is the only level
	// sent to standard error.
	const LogLevel levels[] = {LogLevel::NONE, LogLevel::ERROR, LogLevel::WARN,
	                           LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE};
	auto json = MakeJsonSink();
	auto text = MakeTextSink();
	ASSERT_TRUE(json->IsJsonFormat());
	ASSERT_FALSE(text->IsJsonFormat());
	for (auto level : levels) {
		SCOPED_TRACE(static_cast<int>(level));
		bool to_err = level == LogLevel::ERROR;
		// The level argument decides, not the record's "log_level" member.
		for (auto &sink : {json, text}) {
			// Cleared before each write so that each check sees only that write's output.
			capture.Clear();
			sink->Write(level, EXAMPLE_RECORD);
			auto expected = sink->IsJsonFormat() ? EXAMPLE_RECORD + "\n" : EXAMPLE_LINE;
			EXPECT_EQ(capture.Out(), to_err ? "" : expected);
			EXPECT_EQ(capture.Err(), to_err ? expected : "");

			capture.Clear();
			// WriteRaw follows the same stream rule and adds only a line end.
			sink->WriteRaw(level, "raw text");
			EXPECT_EQ(capture.Out(), to_err ? "" : "raw text\n");
			EXPECT_EQ(capture.Err(), to_err ? "raw text\n" : "");
		}
	}
}

// A JSON sink does not parse the record. Invalid JSON, odd spacing and escapes are printed byte
// for byte with a line end added.
TEST_F(ConsoleSinkTest, JsonLinesPrintTheRecordUnchanged) {
	auto sink = MakeJsonSink();
	const std::string records[] = {
	    EXAMPLE_RECORD,
	    R"({"message":"tab\tquote\"slash/caf\u00e9 é \u001b","pid":1})",
	    R"({ "spaced" : true })",
	    "not json at all",
	    std::string("{\"nul\":\"a\0b\"}", 13),
	};
	for (auto &record : records) {
		SCOPED_TRACE(record);
		capture.Clear();
		sink->Write(LogLevel::INFO, record);
		EXPECT_EQ(capture.Out(), record + "\n");
	}
}

TEST_F(ConsoleSinkTest, RawTextIsPrintedUnchangedInBothFormats) {
	// Raw text is not parsed, escaped or split. An empty text gives just "\n", an embedded line
	// break stays, and a NUL byte is printed.
	const std::string texts[] = {"not json {", "", std::string("a\0b", 3), "two\nlines", EXAMPLE_RECORD};
	for (auto &sink : {MakeJsonSink(), MakeTextSink()}) {
		for (auto &text : texts) {
			SCOPED_TRACE(text);
			capture.Clear();
			sink->WriteRaw(LogLevel::WARN, text);
			EXPECT_EQ(capture.Out(), text + "\n");
		}
	}
}

// One text-line row: the record written at INFO and the exact bytes expected on standard output.
struct TextLineCase {
	std::string name;
	std::string record;
	std::string line; // what the sink prints, line end included
};

void PrintTo(const TextLineCase &c, std::ostream *os) {
	*os << c.name;
}

class ConsoleTextLineTest : public ConsoleSinkTest, public ::testing::WithParamInterface<TextLineCase> {};

TEST_P(ConsoleTextLineTest, PrintsTheFiveMembers) {
	auto &c = GetParam();
	auto sink = MakeTextSink();
	sink->Write(LogLevel::INFO, c.record);
	EXPECT_EQ(capture.Out(), c.line);
	EXPECT_EQ(capture.Err(), "");
}

// Members are found by exact, case-sensitive name in any order, and extra members are ignored. A
// missing member, or a record that is not an object, gives "n/a". Strings are printed decoded
// without quotes, other values as compact JSON (null as "null"). With repeated names the last one
// counts, and blanks around the value are allowed.
INSTANTIATE_TEST_SUITE_P(
    ConsoleSinkTest, ConsoleTextLineTest,
    ::testing::Values(
        TextLineCase {"example", EXAMPLE_RECORD, EXAMPLE_LINE},
        TextLineCase {"members_in_any_order",
                      R"({"log_level":"DEBUG","pid":7,"time":"t","thread":"9","message":"m","extra":1})",
                      "[7][9][t][DEBUG] m\n"},
        TextLineCase {"no_thread", R"({"message":"m","pid":4242,"time":"t","log_level":"INFO"})",
                      "[4242][n/a][t][INFO] m\n"},
        TextLineCase {"empty_object", "{}", "[n/a][n/a][n/a][n/a] n/a\n"},
        TextLineCase {"array", R"([{"message":"m"}])", "[n/a][n/a][n/a][n/a] n/a\n"},
        TextLineCase {"number", "42", "[n/a][n/a][n/a][n/a] n/a\n"},
        TextLineCase {"string", R"("message")", "[n/a][n/a][n/a][n/a] n/a\n"},
        TextLineCase {"null", "null", "[n/a][n/a][n/a][n/a] n/a\n"},
        TextLineCase {"names_are_case_sensitive", R"({"Message":"m","PID":1,"Thread":"2"})",
                      "[n/a][n/a][n/a][n/a] n/a\n"},
        TextLineCase {"escaped_line_break", R"({"message":"first\nsecond","pid":1})", "[1][n/a][n/a][n/a] first\nsecond\n"},
        TextLineCase {"escapes_decoded", R"({"message":"say \"hi\" \\ caf\u00e9 \ud83d\ude00 \t."})",
                      "[n/a][n/a][n/a][n/a] say \"hi\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80 \t.\n"},
        TextLineCase {"null_member", R"({"message":null,"thread":null})", "[n/a][null][n/a][n/a] null\n"},
        TextLineCase {"last_duplicate_wins", R"({"pid":1,"message":"first","pid":2,"message":"second"})",
                      "[2][n/a][n/a][n/a] second\n"},
        TextLineCase {"non_string_values",
                      R"({"message":{"a":[1,2.5,true,false],"b":{"c":null},"d":"\u00e9"},"pid":-12,)"
                      R"("thread":123,"time":1.5,"log_level":true})",
                      "[-12][123][1.5][true] {\"a\":[1,2.5,true,false],\"b\":{\"c\":null},\"d\":\"\xc3\xa9\"}\n"},
        TextLineCase {"empty_message", R"({"message":"","pid":3})", "[3][n/a][n/a][n/a] \n"},
        TextLineCase {"white_space_around", " \t\n{\"message\":\"x\"}\r\n ", "[n/a][n/a][n/a][n/a] x\n"}),
    [](const ::testing::TestParamInfo<TextLineCase> &info) { return info.param.name; });

// Anything that is not exactly one JSON value is refused with nlohmann's parse_error, and nothing
// is printed on either stream.
TEST_F(ConsoleSinkTest, TextFormatRefusesWhatIsNotOneJsonValue) {
	auto sink = MakeTextSink();
	const std::string bad_records[] = {"not json",
	                                   "",
	                                   "   ",
	                                   R"({"message":"x"} trailing)",
	                                   "{}{}",
	                                   R"({"message":"x"} // comment)",
	                                   R"(/* comment */ {"message":"x"})",
	                                   R"({"message":)",
	                                   "{\"message\":\"\xff\"}",
	                                   // a NUL byte after the value would end the reader's input early
	                                   std::string("{\"message\":\"a\"}\0garbage", 24),
	                                   // numbers beyond a double: JSON, but not printable
	                                   R"({"message":"m","pid":1e400})",
	                                   "1e999 x",
	                                   // deep enough to exhaust the stack when a member is printed
	                                   R"({"message":"m","pid":)" + std::string(100000, '[') +
	                                       std::string(100000, ']') + "}"};
	for (auto &record : bad_records) {
		SCOPED_TRACE(record);
		for (auto level : {LogLevel::INFO, LogLevel::ERROR}) {
			// The same error is thrown for INFO and ERROR, whichever stream the level would pick.
			EXPECT_THROW(sink->Write(level, record), nlohmann::json::parse_error);
		}
	}
	// Not even part of a line was written before any of the refusals.
	EXPECT_EQ(capture.Out(), "");
	EXPECT_EQ(capture.Err(), "");
	// The sink's mutex was never taken, so it still works.
	sink->Write(LogLevel::INFO, EXAMPLE_RECORD);
	sink->WriteRaw(LogLevel::INFO, "raw");
	EXPECT_EQ(capture.Out(), EXAMPLE_LINE + "raw\n");
}

TEST_F(ConsoleSinkTest, TextFormatPrintsNestedMembersUpToTheLimit) {
	auto sink = MakeTextSink();
	// nested(d) puts d-1 nested empty arrays in pid, so the record's depth is d. For example,
	// nested(3) gives {"message":"m","pid":[[]]}.
	auto nested = [](size_t depth) {
		return R"({"message":"m","pid":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
	};
	// Depth 1000 is printed and depth 1001 is refused, which places the limit between the two.
	sink->Write(LogLevel::INFO, nested(1000));
	// The text line's own brackets wrap pid, which is printed as 999 opening and 999 closing
	// brackets.
	EXPECT_EQ(capture.Out(), "[" + std::string(999, '[') + std::string(999, ']') + "][n/a][n/a][n/a] m\n");
	EXPECT_THROW(sink->Write(LogLevel::INFO, nested(1001)), nlohmann::json::parse_error);
	// brackets inside strings do not count
	sink->Write(LogLevel::INFO, R"({"message":")" + std::string(5000, '[') + R"(\"]"})");
	EXPECT_NE(capture.Out().find(std::string(5000, '[') + "\"]\n"), std::string::npos);
}

// A streambuf that counts how often it is flushed.
class FlushCountingBuffer : public std::stringbuf {
public:
	// Number of sync calls, which is the number of flushes of a stream using this buffer.
	int flushes = 0;

protected:
	// std::ostream::flush reaches sync through pubsync. Counting here and then calling the base
	// class keeps the collected text intact.
	int sync() override {
		flushes++;
		return std::stringbuf::sync();
	}
};

TEST_F(ConsoleSinkTest, EveryLineIsFlushed) {
	FlushCountingBuffer out_buffer;
	FlushCountingBuffer err_buffer;
	// The real buffers are kept and put back before the checks, so failure messages reach the real
	// streams.
	auto saved_out = std::cout.rdbuf(&out_buffer);
	auto saved_err = std::cerr.rdbuf(&err_buffer);
	auto json = MakeJsonSink();
	auto text = MakeTextSink();
	json->Write(LogLevel::INFO, EXAMPLE_RECORD);
	// Each count is read right after its write. The JSON line must flush at least once, and the
	// text line must add more flushes.
	int after_json = out_buffer.flushes;
	text->Write(LogLevel::INFO, EXAMPLE_RECORD);
	int after_text = out_buffer.flushes;
	text->WriteRaw(LogLevel::ERROR, "raw");
	int err_after_raw = err_buffer.flushes;
	std::cout.rdbuf(saved_out);
	std::cerr.rdbuf(saved_err);

	EXPECT_GE(after_json, 1);
	EXPECT_GT(after_text, after_json);
	EXPECT_GE(err_after_raw, 1);
	// Both lines landed in the counting buffer, so the counts belong to these writes.
	EXPECT_EQ(out_buffer.str(), EXAMPLE_RECORD + "\n" + EXAMPLE_LINE);
	EXPECT_EQ(err_buffer.str(), "raw\n");
}

TEST_F(ConsoleSinkTest, FailingStreamIsIgnored) {
	auto sink = MakeTextSink();
	auto saved_out = std::cout.rdbuf(nullptr); // sets badbit
	// With badbit set on std::cout, neither write throws.
	EXPECT_NO_THROW(sink->Write(LogLevel::INFO, EXAMPLE_RECORD));
	EXPECT_NO_THROW(sink->WriteRaw(LogLevel::INFO, "raw"));
	std::cout.rdbuf(saved_out);
	// clear() drops the badbit left by rdbuf(nullptr); without it, the next write would be
	// discarded too.
	std::cout.clear();
	sink->Write(LogLevel::INFO, EXAMPLE_RECORD);
	EXPECT_EQ(capture.Out(), EXAMPLE_LINE);
}

// ---- with the registry and real records ----

TEST_F(ConsoleSinkTest, RealRecordsAsJsonLines) {
	// A recorder at the same level receives the same record text, so the console output can be
	// compared with it byte for byte.
	auto console = MakeSink(std::string("info"), std::string("json"));
	Register(console);
	auto recorder = Register("recorder", LogLevel::INFO);
	BK_LOG(INFO, "to standard output");
	BK_LOG(ERROR, "to standard error");
	// DEBUG is below the INFO level of both sinks, so neither of them sees it.
	BK_LOG(DEBUG, "dropped");
	auto records = recorder->Records();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(capture.Out(), records[0].text + "\n");
	EXPECT_EQ(capture.Err(), records[1].text + "\n");
}

TEST_F(ConsoleSinkTest, RealRecordsAsTextLines) {
	auto console = MakeSink(std::string("warn"), std::nullopt);
	Register(console);
	auto recorder = Register("recorder", LogLevel::WARN);
	// The message holds a line break and a streamed number. The text line keeps the break as it
	// is.
	BK_LOG(WARN, "two\nlines " << 2);
	BK_LOG(INFO, "dropped");
	ASSERT_EQ(recorder->Count(), 1u);
	// pid, thread and time differ on every run, so they are read back from the recorded record to
	// build the expected line.
	auto record = nlohmann::json::parse(recorder->Records()[0].text);
	EXPECT_EQ(capture.Out(), "[" + std::to_string(record["pid"].get<int>()) + "][" +
	                             record["thread"].get<std::string>() + "][" + record["time"].get<std::string>() +
	                             "][WARN] two\nlines 2\n");
	EXPECT_EQ(capture.Err(), "");
}

// Lines of concurrent writers never interleave, on either stream, and each writer's lines keep their order.
TEST_F(ConsoleSinkTest, ConcurrentWritersKeepWholeLines) {
	constexpr int WRITERS = 4;
	constexpr int LINES = 300;
	auto sink = MakeTextSink();
	std::vector<std::thread> threads;
	for (int t = 0; t < WRITERS; t++) {
		threads.emplace_back([&sink, t] {
			for (int i = 0; i < LINES; i++) {
				auto text = "w" + std::to_string(t) + " n" + std::to_string(i);
				// i % 3 sends 0 to standard error as raw text, 1 to standard output as an INFO
				// record and 2 to standard error as an ERROR record, so several writers share each
				// stream.
				if (i % 3 == 0) {
					sink->WriteRaw(LogLevel::ERROR, "[raw] " + text);
				} else {
					// The thread member carries t, so a text line shows the writer's number in its
					// second bracket as well.
					sink->Write(i % 3 == 1 ? LogLevel::INFO : LogLevel::ERROR,
					            R"({"message":")" + text + R"(","pid":1,"thread":")" + std::to_string(t) +
					                R"(","time":"t","log_level":"INFO"})");
				}
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}

	size_t line_count = 0;
	// Each stream is checked on its own, because a writer's order is only defined within one
	// stream.
	for (auto &stream_text : {capture.Out(), capture.Err()}) {
		std::map<int, int> last_in_stream;
		std::istringstream lines(stream_text);
		std::string line;
		while (std::getline(lines, line)) {
			line_count++;
			int writer = -1;
			int number = -1;
			int thread = -1;
			// The sscanf match count tells the two line forms apart. A line matching neither is
			// broken.
			bool raw = std::sscanf(line.c_str(), "[raw] w%d n%d", &writer, &number) == 2;
			bool text_line = !raw && std::sscanf(line.c_str(), "[1][%d][t][INFO] w%d n%d", &thread, &writer, &number) == 3;
			ASSERT_TRUE(raw || text_line) << "broken line: " << line;
			// The line is rebuilt from the numbers read and compared whole, which catches bytes
			// that sscanf ignores, such as another line's text joined to the end. The thread slot
			// is expected to equal the writer.
			auto expected = raw ? "[raw] w" + std::to_string(writer) + " n" + std::to_string(number)
			                    : "[1][" + std::to_string(writer) + "][t][INFO] w" + std::to_string(writer) + " n" +
			                          std::to_string(number);
			ASSERT_EQ(line, expected);
			// last_in_stream maps each writer to the last number seen in this stream, and each new
			// number must be larger.
			auto previous = last_in_stream.find(writer);
			if (previous != last_in_stream.end()) {
				EXPECT_GT(number, previous->second) << "lines of one writer keep their order";
			}
			last_in_stream[writer] = number;
		}
	}
	// Across both streams there must be WRITERS * LINES = 1200 lines, so none was lost, split or
	// merged.
	EXPECT_EQ(line_count, static_cast<size_t>(WRITERS * LINES));
}

} // namespace
} // namespace test
} // namespace bk
