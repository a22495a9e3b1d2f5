// Fuzzes bk::ReadExtensionVersion (yyjson) against a second, independent reader of the same
// rule: nlohmann json's strict SAX parser finds the first root member "extensionVersion".

#include "fuzz_check.hpp"
#include "version_answer.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::json;

constexpr const char *VERSION_MEMBER = "extensionVersion";
constexpr const char *UNTOUCHED = "\x01untouched";

//! Walks one JSON text and keeps the value of the first "extensionVersion" member of the root object
class FirstVersionMember : public nlohmann::json_sax<Json> {
public:
	bool root_is_object = false;
	bool found = false;
	bool value_is_string = false;
	std::string value;

	bool null() override {
		return Scalar();
	}
	bool boolean(bool) override {
		return Scalar();
	}
	bool number_integer(number_integer_t) override {
		return Scalar();
	}
	bool number_unsigned(number_unsigned_t) override {
		return Scalar();
	}
	bool number_float(number_float_t, const string_t &) override {
		return Scalar();
	}
	bool string(string_t &text) override {
		if (awaiting_value && depth == 1) {
			value_is_string = true;
			value = text;
		}
		return Scalar();
	}
	bool binary(binary_t &) override {
		return Scalar();
	}
	bool start_object(std::size_t) override {
		if (depth == 0 && !seen_root) {
			root_is_object = true;
		}
		Scalar();
		depth++;
		return true;
	}
	bool key(string_t &name) override {
		if (depth == 1 && !found && name == VERSION_MEMBER) {
			awaiting_value = true;
		}
		return true;
	}
	bool end_object() override {
		depth--;
		return true;
	}
	bool start_array(std::size_t) override {
		Scalar();
		depth++;
		return true;
	}
	bool end_array() override {
		depth--;
		return true;
	}
	bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
		return false;
	}

private:
	//! Any value start: the root, or the value that follows the awaited key
	bool Scalar() {
		seen_root = true;
		if (awaiting_value && depth == 1) {
			awaiting_value = false;
			found = true;
		}
		return true;
	}

	int depth = 0;
	bool seen_root = false;
	bool awaiting_value = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string body(reinterpret_cast<const char *>(data), size);

	FirstVersionMember expected;
	bool parsed = Json::sax_parse(body.begin(), body.end(), &expected, nlohmann::detail::input_format_t::json,
	                              /*strict=*/true, /*ignore_comments=*/false);
	// nlohmann skips a leading UTF-8 byte order mark and takes a NUL byte for the end of the
	// input; a standard JSON text has neither (a raw NUL is not even allowed inside a string).
	bool has_byte_order_mark = body.compare(0, 3, "\xEF\xBB\xBF") == 0;
	bool has_nul = body.find('\0') != std::string::npos;
	bool expect_version = parsed && !has_byte_order_mark && !has_nul && expected.root_is_object && expected.found &&
	                      expected.value_is_string && !expected.value.empty();

	std::string version = UNTOUCHED;
	bool read = bk::ReadExtensionVersion(body, version);
	if (read) {
		BK_FUZZ_CHECK(expect_version, "a version was read from an answer that names none");
		BK_FUZZ_CHECK(version == expected.value, "the version differs from the first extensionVersion string");
	} else {
		BK_FUZZ_CHECK(!expect_version, "no version was read from an answer that names one");
		BK_FUZZ_CHECK(version == UNTOUCHED, "the version was changed although none was read");
	}
	return 0;
}
