// Fuzzes the database-path lookups: bk::get_token_from_database_path against a second reading
// of the token parameter, written here apart from service_config.cpp (ExpectedToken: the query
// is what follows the last "?"; it is cut at "&" into parameters and each at "=", blanks and
// tabs trimmed and empty pieces skipped; the first parameter whose decoded name is "token"
// gives its last piece, decoded: "%XX", "%uXXXX" and "+"), and bk::find_host_in_database_path
// against the properties of the "host=" lookup.

#include "fuzz_check.hpp"
#include "service_config.hpp"

#include "duckdb/main/config.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool IsBlank(char c) {
	return c == ' ' || c == '\t';
}

//! Cuts text at every separator; blanks and tabs at either end of a piece are dropped, empty pieces skipped
std::vector<std::string> SplitTrimmed(const std::string &text, char separator) {
	std::vector<std::string> pieces;
	std::size_t begin = 0;
	while (begin <= text.size()) {
		auto end = text.find(separator, begin);
		if (end == std::string::npos) {
			end = text.size();
		}
		auto first = begin;
		auto last = end;
		while (first < last && IsBlank(text[first])) {
			first++;
		}
		while (last > first && IsBlank(text[last - 1])) {
			last--;
		}
		if (first < last) {
			pieces.emplace_back(text, first, last - first);
		}
		begin = end + 1;
	}
	return pieces;
}

bool HexValue(const std::string &text, std::size_t position, std::size_t digits, int &value) {
	if (position + digits > text.size()) {
		return false;
	}
	value = 0;
	for (std::size_t i = position; i < position + digits; i++) {
		char c = text[i];
		int digit;
		if (c >= '0' && c <= '9') {
			digit = c - '0';
		} else if (c >= 'a' && c <= 'f') {
			digit = c - 'a' + 10;
		} else if (c >= 'A' && c <= 'F') {
			digit = c - 'A' + 10;
		} else {
			return false;
		}
		value = value * 16 + digit;
	}
	return true;
}

void AppendUtf8(std::string &out, int code) {
	if (code < 0x80) {
		out += static_cast<char>(code);
	} else if (code < 0x800) {
		out += static_cast<char>(0xC0 | (code >> 6));
		out += static_cast<char>(0x80 | (code & 0x3F));
	} else if (code >= 0xD800 && code < 0xE000) {
		// a surrogate is no code point of its own: cpp-httplib writes nothing for it
	} else {
		out += static_cast<char>(0xE0 | (code >> 12));
		out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (code & 0x3F));
	}
}

//! "%XX" gives that byte, "%uXXXX" that code point in UTF-8, "+" a blank; all else stays
std::string DecodeUrl(const std::string &text) {
	std::string out;
	for (std::size_t i = 0; i < text.size(); i++) {
		int value;
		if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'u' && HexValue(text, i + 2, 4, value)) {
			AppendUtf8(out, value);
			i += 5;
		} else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] != 'u' && HexValue(text, i + 1, 2, value)) {
			out += static_cast<char>(value);
			i += 2;
		} else if (text[i] == '+') {
			out += ' ';
		} else {
			out += text[i];
		}
	}
	return out;
}

std::string ExpectedToken(const std::string &path) {
	auto question_mark = path.rfind('?');
	auto query = question_mark == std::string::npos ? path : path.substr(question_mark + 1);
	for (auto &parameter : SplitTrimmed(query, '&')) {
		auto pieces = SplitTrimmed(parameter, '=');
		if (pieces.empty() || DecodeUrl(pieces.front()) != "token") {
			continue;
		}
		return pieces.size() > 1 ? DecodeUrl(pieces.back()) : std::string();
	}
	return std::string();
}

void CheckHost(const std::string &path) {
	std::string host = "\x01untouched";
	auto found = bk::find_host_in_database_path(path, host);
	auto marker = path.find("host=");
	BK_FUZZ_CHECK(found == (marker != std::string::npos), "host found exactly when the path holds host=");
	if (!found) {
		BK_FUZZ_CHECK(host == "\x01untouched", "host changed although none was found");
		return;
	}
	auto start = marker + 5;
	BK_FUZZ_CHECK(path.compare(start, host.size(), host) == 0, "the host is the text right after the first host=");
	BK_FUZZ_CHECK(host.find('&') == std::string::npos, "the host holds an &");
	auto after = start + host.size();
	BK_FUZZ_CHECK(after == path.size() || path[after] == '&', "the host stops before the next & or at the end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static auto *options = new duckdb::DBConfigOptions();
	options->database_path.assign(reinterpret_cast<const char *>(data), size);

	auto token = bk::get_token_from_database_path(*options);
	BK_FUZZ_CHECK(token == ExpectedToken(options->database_path), "token differs from the second reading (ExpectedToken)");

	CheckHost(options->database_path);
	return 0;
}
