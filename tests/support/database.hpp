//===----------------------------------------------------------------------===//
// Test support: an in-memory database of the official engine that loads our unsigned files, and
// a fixture base that opens one for every test.
//===----------------------------------------------------------------------===//

#pragma once

#include "clean_registry.hpp"
#include "duckdb.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace bk {
namespace test {

//! An in-memory database that allows unsigned extensions, whose extension directory root is
//! `extension_root` (empty: DuckDB's default)
inline std::unique_ptr<duckdb::DuckDB> OpenDatabase(const std::string &extension_root = std::string()) {
	duckdb::DBConfig config;
	config.options.allow_unsigned_extensions = true;
	config.options.extension_directory = extension_root;
	return std::make_unique<duckdb::DuckDB>(nullptr, &config);
}

//! A clean-registry test with a database (OpenDatabase on ExtensionRoot()) and a connection to it,
//! opened before every test and closed after it, before the registry is checked
class DatabaseTest : public CleanRegistryTest {
protected:
	void SetUp() override {
		CleanRegistryTest::SetUp();
		if (HasFatalFailure()) {
			return;
		}
		db = OpenDatabase(ExtensionRoot());
		con = std::make_unique<duckdb::Connection>(*db);
	}
	void TearDown() override {
		con.reset();
		db.reset();
		CleanRegistryTest::TearDown();
	}
	//! The extension directory root of the database (empty: DuckDB's default)
	virtual std::string ExtensionRoot() const {
		return std::string();
	}

	std::unique_ptr<duckdb::DuckDB> db;
	std::unique_ptr<duckdb::Connection> con;
};

} // namespace test
} // namespace bk
