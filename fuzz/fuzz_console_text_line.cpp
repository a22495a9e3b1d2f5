// Fuzzes the console sink's text lines (bk::log::ConsoleSink::Write in text format) with
// arbitrary record text, and bk::log::GetRecordField with arbitrary parsed values.
// Standard output and standard error go to a buffer that only counts what reaches it.

#include "fuzz_check.hpp"
#include "logging/console_sink.hpp"
#include "logging/record_field.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

//! Swallows everything written to it; remembers how much arrived and the first and last byte
class CountingNullBuffer : public std::streambuf {
public:
	std::size_t count = 0;
	char first = 0;
	char last = 0;

	void Reset() {
		count = 0;
		first = last = 0;
	}

protected:
	int overflow(int c) override {
		if (!traits_type::eq_int_type(c, traits_type::eof())) {
			char byte = traits_type::to_char_type(c);
			Note(&byte, 1);
		}
		return traits_type::not_eof(c);
	}
	std::streamsize xsputn(const char *text, std::streamsize length) override {
		if (length > 0) {
			Note(text, static_cast<std::size_t>(length));
		}
		return length;
	}

private:
	void Note(const char *text, std::size_t length) {
		if (count == 0) {
			first = text[0];
		}
		count += length;
		last = text[length - 1];
	}
};

CountingNullBuffer out_buffer;
CountingNullBuffer err_buffer;
std::unique_ptr<bk::log::ConsoleSink> sink;

const char *const MEMBERS[] = {"message", "log_level", "time", "thread", "pid"};

void CheckRecordField(const Json &record, const std::string &member) {
	auto text = bk::log::GetRecordField(record, member);
	if (!record.is_object() || record.find(member) == record.end()) {
		BK_FUZZ_CHECK(text == "n/a", "a missing member or a record that is no object gives n/a");
		return;
	}
	auto &value = record.at(member);
	if (value.is_string()) {
		BK_FUZZ_CHECK(text == value.get<std::string>(), "a string member gives its characters");
	} else {
		BK_FUZZ_CHECK(!text.empty(), "another member gives its compact JSON");
	}
}

void CheckRecordFields(const Json &record) {
	for (auto member : MEMBERS) {
		CheckRecordField(record, member);
	}
	if (record.is_object() && !record.empty()) {
		CheckRecordField(record, record.begin().key());
	}
}

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count)
size_t NestingDepth(const Json &value) {
	size_t deepest = 0;
	std::vector<std::pair<const Json *, size_t>> pending {{&value, 1}};
	while (!pending.empty()) {
		auto current = pending.back();
		pending.pop_back();
		if (!current.first->is_structured()) {
			continue;
		}
		deepest = std::max(deepest, current.second);
		for (auto &child : *current.first) {
			pending.emplace_back(&child, current.second + 1);
		}
	}
	return deepest;
}

// The console refuses records nested deeper than this: printing a member is recursive.
constexpr size_t MAX_PRINTABLE_NESTING = 1000;

void CheckWrite(const std::string &record) {
	auto level = record.size() % 2 == 0 ? bk::log::LogLevel::INFO : bk::log::LogLevel::ERROR;
	auto &written = level == bk::log::LogLevel::ERROR ? err_buffer : out_buffer;
	auto &other = level == bk::log::LogLevel::ERROR ? out_buffer : err_buffer;
	out_buffer.Reset();
	err_buffer.Reset();

	auto parsed = Json::parse(record, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
	// nlohmann's reader takes a NUL byte for the end of the input; a raw NUL is never part of one
	// JSON value, wherever it stands.
	auto one_json_value = !parsed.is_discarded() && record.find('\0') == std::string::npos &&
	                      NestingDepth(parsed) <= MAX_PRINTABLE_NESTING;
	try {
		sink->Write(level, record);
	} catch (const Json::parse_error &) {
		BK_FUZZ_CHECK(!one_json_value, "a record that is one JSON value was refused");
		BK_FUZZ_CHECK(out_buffer.count == 0 && err_buffer.count == 0, "something was printed for a refused record");
		return;
	}
	BK_FUZZ_CHECK(one_json_value, "a record that is not one JSON value was printed");
	BK_FUZZ_CHECK(other.count == 0, "the line went to the other stream");
	BK_FUZZ_CHECK(written.count >= 14, "the line is shorter than [n/a] five times");
	BK_FUZZ_CHECK(written.first == '[', "the line does not start with [");
	BK_FUZZ_CHECK(written.last == '\n', "the line does not end with a line end");
	BK_FUZZ_CHECK(std::cout.good() && std::cerr.good(), "a stream went bad");

	CheckRecordFields(parsed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	// Text lines at every level; the upper-case names are consulted too, so clear them as well.
	unsetenv("brimbleton_logging_format");
	unsetenv("BRIMBLETON_LOGGING_FORMAT");
	setenv("brimbleton_logging", "trace", 1);
	std::cout.rdbuf(&out_buffer);
	std::cerr.rdbuf(&err_buffer);
	sink = std::make_unique<bk::log::ConsoleSink>();
	BK_FUZZ_CHECK(!sink->IsJsonFormat(), "the sink was meant to print text lines");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string record(reinterpret_cast<const char *>(data), size);
	CheckWrite(record);

	// Values a parse cannot give (strings with invalid UTF-8, binary values, NaN) through CBOR.
	// GetRecordField refuses invalid UTF-8 inside a non-string member with type_error 316.
	if (size <= 512) {
		Json decoded;
		try {
			// even without exceptions for parse errors, the CBOR reader throws for absurd sizes
			decoded = Json::from_cbor(record, /*strict=*/true, /*allow_exceptions=*/false);
		} catch (const Json::exception &) {
			return 0;
		}
		if (!decoded.is_discarded()) {
			try {
				CheckRecordFields(decoded);
			} catch (const Json::type_error &error) {
				BK_FUZZ_CHECK(error.id == 316, "GetRecordField threw a type_error other than 316");
			}
		}
	}
	return 0;
}
