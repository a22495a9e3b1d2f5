//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/version_answer.hpp
//===----------------------------------------------------------------------===//

#pragma once

#include <string>

namespace bk {

//! Reads the version from the service's answer: one strict JSON object whose first member named
//! "extensionVersion" holds a non-empty string. False when the answer names no usable version.
bool ReadExtensionVersion(const std::string &body, std::string &version);

} // namespace bk
