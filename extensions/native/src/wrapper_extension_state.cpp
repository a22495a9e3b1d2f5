/*
 * Implements the wrapper state and its registration. The state forwards log reads to the shared
 * log context and returns the stored version answer. Registration wraps a new state in a storage
 * extension whose info owns it, and the configuration then owns that extension.
 */
#include "wrapper_extension_state.hpp"

namespace bk {

ActualWrapperExtensionState::ActualWrapperExtensionState(std::shared_ptr<WrapperLogContext> context_p)
    : context(std::move(context_p)) {
}

ActualWrapperExtensionState::~ActualWrapperExtensionState() = default;

std::vector<WrapperLogRecord> ActualWrapperExtensionState::GetLogRecords() {
	return context->GetLogRecords();
}

const std::string &ActualWrapperExtensionState::GetVersionResponse() {
	return version_response;
}

ActualWrapperExtensionState &RegisterWrapperStorageExtension(duckdb::DBConfig &config,
                                                             std::shared_ptr<WrapperLogContext> context) {
	auto storage = duckdb::make_uniq<duckdb::StorageExtension>();
	storage->attach = nullptr;
	storage->create_transaction_manager = nullptr;
	auto state = std::unique_ptr<ActualWrapperExtensionState>(new ActualWrapperExtensionState(std::move(context)));
	// The reference is taken before the unique_ptr is moved into the info, and it stays valid only
	// while the configuration keeps this extension registered.
	auto &state_ref = *state;
	storage->storage_info = duckdb::make_shared_ptr<WrapperStorageExtensionInfo>(std::move(state));
	// The map compares names without regard to letter case, so this replaces
	// "__BRIMBLETON_WRAPPER__" as well; the replaced extension is destroyed here.
	config.storage_extensions[WRAPPER_STORAGE_EXTENSION_NAME] = std::move(storage);
	return state_ref;
}

} // namespace bk
