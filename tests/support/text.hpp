//===----------------------------------------------------------------------===//
// Test support: plain string checks.
//===----------------------------------------------------------------------===//

#pragma once

#include <string>

namespace bk {
namespace test {

//! Whether `text` begins with `prefix`
inline bool StartsWith(const std::string &text, const std::string &prefix) {
	return text.compare(0, prefix.size(), prefix) == 0;
}

//! Whether `text` ends with `suffix`
inline bool EndsWith(const std::string &text, const std::string &suffix) {
	return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

//! Whether `part` occurs anywhere in `text`
inline bool Contains(const std::string &text, const std::string &part) {
	return text.find(part) != std::string::npos;
}

} // namespace test
} // namespace bk
