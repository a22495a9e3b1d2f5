// Fuzzes bk::log::WriteJsonString: valid UTF-8 comes out as one JSON string that reads back to
// the same text, escaping exactly the double quote, the backslash and the control bytes below
// 0x20; invalid UTF-8 throws nlohmann's type_error 316 and leaves the stream as it was.

#include "fuzz_check.hpp"
#include "logging/json_record.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using Json = nlohmann::json;

//! Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF
bool IsValidUtf8(const std::string &text) {
	std::size_t i = 0;
	while (i < text.size()) {
		auto byte = static_cast<unsigned char>(text[i]);
		std::size_t length;
		uint32_t code;
		if (byte < 0x80) {
			i++;
			continue;
		} else if (byte >= 0xC2 && byte <= 0xDF) {
			length = 2;
			code = byte & 0x1F;
		} else if (byte >= 0xE0 && byte <= 0xEF) {
			length = 3;
			code = byte & 0x0F;
		} else if (byte >= 0xF0 && byte <= 0xF4) {
			length = 4;
			code = byte & 0x07;
		} else {
			return false;
		}
		if (i + length > text.size()) {
			return false;
		}
		for (std::size_t k = 1; k < length; k++) {
			auto next = static_cast<unsigned char>(text[i + k]);
			if ((next & 0xC0) != 0x80) {
				return false;
			}
			code = (code << 6) | (next & 0x3F);
		}
		if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
		    (code >= 0xD800 && code <= 0xDFFF)) {
			return false;
		}
		i += length;
	}
	return true;
}

//! The length of the JSON string: quotes, two characters per short escape, six per \u00XX
std::size_t ExpectedLength(const std::string &text) {
	std::size_t length = 2;
	for (auto c : text) {
		auto byte = static_cast<unsigned char>(c);
		if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' ||
		    byte == '\t') {
			length += 2;
		} else if (byte < 0x20) {
			length += 6;
		} else {
			length += 1;
		}
	}
	return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string text(reinterpret_cast<const char *>(data), size);
	const std::string before = "prefix:";
	std::ostringstream out;
	out << before;

	bool valid = IsValidUtf8(text);
	try {
		bk::log::WriteJsonString(out, text);
	} catch (const Json::type_error &error) {
		BK_FUZZ_CHECK(!valid, "valid UTF-8 was refused");
		BK_FUZZ_CHECK(error.id == 316, "invalid UTF-8 gave a type_error other than 316");
		BK_FUZZ_CHECK(out.good(), "the stream went bad");
		BK_FUZZ_CHECK(out.str() == before, "something was written for invalid UTF-8");
		return 0;
	}
	BK_FUZZ_CHECK(valid, "invalid UTF-8 was written without an error");
	BK_FUZZ_CHECK(out.good(), "the stream went bad");

	auto written = out.str();
	BK_FUZZ_CHECK(written.compare(0, before.size(), before) == 0, "what was on the stream changed");
	written.erase(0, before.size());
	for (auto c : written) {
		BK_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "a raw control byte or line break was written");
	}
	BK_FUZZ_CHECK(written.size() == ExpectedLength(text), "more or other escapes than quote, backslash, controls");
	auto read_back = Json::parse(written, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
	BK_FUZZ_CHECK(read_back.is_string(), "the output is not one JSON string");
	BK_FUZZ_CHECK(read_back.get<std::string>() == text, "the output reads back to another text");
	return 0;
}
