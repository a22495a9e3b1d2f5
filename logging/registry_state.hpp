//===----------------------------------------------------------------------===//
// brimbleton logging
//
// logging/registry_state.hpp
//
// The library's process-wide state, shared by the registry, the record writer and
// the set-up. Not for users of the library.
//===----------------------------------------------------------------------===//

#pragma once

#include "log.hpp"

#include <mutex>

namespace bk {
namespace log {
namespace detail {

//! Guards the sink list, `initialized` and the swap of the context callback
extern std::recursive_mutex registry_mutex;
//! Set once Initialize has registered the console sink
extern bool initialized;
//! Called for every record after the standard members; never empty
extern ContextCallback context_callback;

} // namespace detail
} // namespace log
} // namespace bk
