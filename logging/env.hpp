//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/env.hpp
//
// Environment lookups: a name as written, else the same name in upper case.
//===----------------------------------------------------------------------===//

#pragma once

#include <string>

namespace bk {

//! The variable's value (owned by the environment: copy it at once), or null when unset under both names
const char *GetEnv(const char *name);
//! A copy of the variable's value, or of the default when unset; a set but empty variable gives ""
std::string GetEnvOrDefault(const char *name, const std::string &default_value);
//! True for "1" or "true" in any letter case; the default when unset or empty; false otherwise
bool GetEnvBool(const char *name, bool default_value);

} // namespace bk
