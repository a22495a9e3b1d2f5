// A minimal loadable extension: proves that an extension built by our CMake function
// loads into the official engine and that its code runs there.

#include "duckdb.hpp"

#include <cstdlib>
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

namespace {

void HelloFunction(duckdb::DataChunk &args, duckdb::ExpressionState &state, duckdb::Vector &result) {
	result.SetVectorType(duckdb::VectorType::CONSTANT_VECTOR);
	duckdb::ConstantVector::GetData<duckdb::string_t>(result)[0] =
	    duckdb::StringVector::AddString(result, "hello from bk_hello");
}

} // namespace

extern "C" {
DUCKDB_EXTENSION_API void bk_hello_duckdb_cpp_init(duckdb::ExtensionLoader &loader) {
	loader.RegisterFunction(
	    duckdb::ScalarFunction("bk_hello", {}, duckdb::LogicalType::VARCHAR, HelloFunction));
	if (std::getenv("BK_HELLO_THROW")) {
		throw duckdb::IOException("bk_hello was asked to fail");
	}
}
}
