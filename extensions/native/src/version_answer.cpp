#include "version_answer.hpp"

#include "yyjson.hpp"

#include <cstring>
#include <memory>

namespace bk {

namespace {

using namespace duckdb_yyjson;

struct DocumentDeleter {
	void operator()(yyjson_doc *document) const {
		yyjson_doc_free(document);
	}
};

constexpr const char *VERSION_MEMBER = "extensionVersion";

} // namespace

bool ReadExtensionVersion(const std::string &body, std::string &version) {
	// No reader flags: one standard JSON text, nothing but white space around it. The reader
	// copies its input, so the body is not modified.
	std::unique_ptr<yyjson_doc, DocumentDeleter> document(
	    yyjson_read_opts(const_cast<char *>(body.data()), body.size(), 0, nullptr, nullptr));
	if (!document) {
		return false;
	}
	auto root = yyjson_doc_get_root(document.get());
	if (!yyjson_is_obj(root)) {
		return false;
	}
	auto member_length = std::strlen(VERSION_MEMBER);
	yyjson_obj_iter members;
	yyjson_obj_iter_init(root, &members);
	while (auto key = yyjson_obj_iter_next(&members)) {
		if (yyjson_get_len(key) != member_length || std::memcmp(yyjson_get_str(key), VERSION_MEMBER, member_length) != 0) {
			continue;
		}
		// the first member of that name decides, whatever the later ones hold
		auto value = yyjson_obj_iter_get_val(key);
		if (!yyjson_is_str(value) || yyjson_get_len(value) == 0) {
			return false;
		}
		version.assign(yyjson_get_str(value), yyjson_get_len(value));
		return true;
	}
	return false;
}

} // namespace bk
