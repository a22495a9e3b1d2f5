//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/standins/impl/rows_function.hpp
//
// A table function whose rows are fixed when it is bound.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb.hpp"
#include "duckdb/function/table_function.hpp"

#include <string>

namespace bk {
namespace test {

//! Bind data of a rows function: the rows to return, in order
struct RowsData : public duckdb::TableFunctionData {
	//! One vector of values per row, in the function's column order
	duckdb::vector<duckdb::vector<duckdb::Value>> rows;
};

//! Registers a table function without arguments whose bind fills a RowsData; info is handed to the bind
void RegisterRowsFunction(duckdb::ExtensionLoader &loader, const std::string &name,
                          duckdb::table_function_bind_t bind, duckdb::shared_ptr<duckdb::TableFunctionInfo> info);

} // namespace test
} // namespace bk
