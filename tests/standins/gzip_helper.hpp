//===----------------------------------------------------------------------===//
// brimbleton test stand-ins
//
// tests/standins/gzip_helper.hpp
//
// gzip compression for test data, through the system's `gzip` program.
//===----------------------------------------------------------------------===//

#pragma once

#include <string>

namespace bk {
namespace test {

//! One gzip stream holding `data` (`gzip -c -n`); throws std::runtime_error when gzip fails
std::string GzipCompress(const std::string &data);
//! Writes the gzip stream of the file `source` to the file `target`; throws std::runtime_error
void GzipFile(const std::string &source, const std::string &target);

} // namespace test
} // namespace bk
