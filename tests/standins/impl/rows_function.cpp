/*
 * Registers table functions without arguments whose bind callback computes every row up front into
 * a RowsData that one shared scan then emits. RowsInit gives each query a fresh offset, and
 * RowsScan copies rows from that offset into the output chunk until the rows run out or the chunk
 * is full.
 */
#include "rows_function.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

namespace bk {
namespace test {

namespace {

struct RowsState : public duckdb::GlobalTableFunctionState {
	// Index of the next row to emit; it persists across the scan calls of one query.
	duckdb::idx_t offset = 0;
};

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> RowsInit(duckdb::ClientContext &,
                                                              duckdb::TableFunctionInitInput &) {
	return duckdb::make_uniq<RowsState>();
}

void RowsScan(duckdb::ClientContext &, duckdb::TableFunctionInput &input, duckdb::DataChunk &output) {
	auto &data = input.bind_data->Cast<RowsData>();
	auto &state = input.global_state->Cast<RowsState>();
	duckdb::idx_t count = 0;
	// At most STANDARD_VECTOR_SIZE rows per call: with 2500 rows and a size of 2048, the first
	// call emits 2048 and the second 452.
	while (state.offset < data.rows.size() && count < STANDARD_VECTOR_SIZE) {
		auto &row = data.rows[state.offset++];
		// Each row must hold one value per column declared by the bind, in column order.
		for (duckdb::idx_t column = 0; column < row.size(); column++) {
			output.SetValue(column, count, row[column]);
		}
		count++;
	}
	// A cardinality of zero tells DuckDB the scan is done.
	output.SetCardinality(count);
}

} // namespace

void RegisterRowsFunction(duckdb::ExtensionLoader &loader, const std::string &name,
                          duckdb::table_function_bind_t bind, duckdb::shared_ptr<duckdb::TableFunctionInfo> info) {
	duckdb::TableFunction function(name, {}, RowsScan, bind, RowsInit);
	// The bind reads this back as input.info.
	function.function_info = std::move(info);
	loader.RegisterFunction(std::move(function));
}

} // namespace test
} // namespace bk
