//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/standins/impl/brimbleton_storage.hpp
//
// The stand-in's settings and its "brimbleton" storage type, so that a database opened
// or attached as "brimbleton:<name>?token=..." works.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb.hpp"

namespace bk {
namespace test {

//! Registers the settings brimbleton_host and brimbleton_token, the storage type "brimbleton"
//! (an in-memory DuckDB database per attach) and brimbleton_impl_attachments() listing those attaches
void RegisterBrimbletonStorage(duckdb::ExtensionLoader &loader);

} // namespace test
} // namespace bk
