/*
 * Reads environment variables, trying the name as given and then in upper case, and turns the
 * value into a string with a fallback or a boolean.
 */
#include "env.hpp"

#include <cctype>
#include <cstdlib>

namespace bk {

const char *GetEnv(const char *name) {
	if (!name || name[0] == '\0') {
		return nullptr;
	}
	if (auto value = std::getenv(name)) {
		return value;
	}
	// Second try: "brimbleton_logging" is looked up again as "BRIMBLETON_LOGGING".
	std::string upper(name);
	for (auto &c : upper) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return std::getenv(upper.c_str());
}

std::string GetEnvOrDefault(const char *name, const std::string &default_value) {
	auto value = GetEnv(name);
	return value ? std::string(value) : default_value;
}

bool GetEnvBool(const char *name, bool default_value) {
	auto text = GetEnvOrDefault(name, std::string());
	// Unset and empty both keep the default; afterwards only "1" or "true", in any case, give
	// true, so "yes" gives false.
	if (text.empty()) {
		return default_value;
	}
	for (auto &c : text) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return text == "1" || text == "true";
}

} // namespace bk
