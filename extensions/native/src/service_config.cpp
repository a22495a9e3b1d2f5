/*
 * Resolves the service access token and reads values out of the database path, using options
 * DuckDB left unrecognised at open. get_token tries the option first, then the "token" query
 * parameter taken after the path's last "?", then the environment, and falls back to an empty
 * string.
 */
#include "service_config.hpp"

#include "bootstrap_defaults.hpp"
#include "logging/env.hpp"

#include "duckdb/main/config.hpp"
#include "httplib.hpp"

namespace httplib = duckdb_httplib_openssl;

namespace bk {

const duckdb::Value *find_unrecognized_option(const duckdb::DBConfigOptions &options, const std::string &name) {
	auto entry = options.unrecognized_options.find(name);
	return entry == options.unrecognized_options.end() ? nullptr : &entry->second;
}

bool find_host_in_database_path(const std::string &database_path, std::string &host) {
	static const std::string marker = "host=";
	auto position = database_path.find(marker);
	if (position == std::string::npos) {
		return false;
	}
	auto start = position + marker.size();
	auto end = database_path.find('&', start);
	// The value runs to the next "&" or to the end: "a?host=h1&b=2" gives "h1", "a?host=h1" gives
	// "h1", and "host=&b" gives "" while still returning true.
	host = database_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
	return true;
}

std::string get_token_from_database_path(const duckdb::DBConfigOptions &options) {
	auto &path = options.database_path;
	auto question_mark = path.rfind('?');
	// With no "?" at all, the whole path is parsed as query text.
	auto query = question_mark == std::string::npos ? path : path.substr(question_mark + 1);
	httplib::Params params;
	httplib::detail::parse_query_text(query, params);
	// equal keys keep their order in a multimap: lower_bound is the first "token" of the path
	auto entry = params.lower_bound("token");
	if (entry == params.end() || entry->first != "token") {
		return std::string();
	}
	return entry->second;
}

std::string get_token(const duckdb::DBConfigOptions &options) {
	// An option set to an empty value still wins, so the path and the environment are then never
	// consulted.
	if (auto option = find_unrecognized_option(options, OPTION_TOKEN)) {
		return option->ToString();
	}
	auto from_path = get_token_from_database_path(options);
	if (!from_path.empty()) {
		return from_path;
	}
	return GetEnvOrDefault(ENV_TOKEN, std::string());
}

} // namespace bk
