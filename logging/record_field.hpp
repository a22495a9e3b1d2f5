//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/record_field.hpp
//
// Reading members of a parsed record for the console's text lines.
//===----------------------------------------------------------------------===//

#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace bk {
namespace log {

//! A string member's text, any other member's compact JSON, or "n/a" when there is no such member
std::string GetRecordField(const nlohmann::json &record, const std::string &member);

} // namespace log
} // namespace bk
