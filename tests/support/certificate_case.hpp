//===----------------------------------------------------------------------===//
// Test support: table cases of an HTTPS peer whose certificate fails (self-signed), with or
// without the plain-HTTP fallback switched on.
//===----------------------------------------------------------------------===//

#pragma once

#include <ostream>

namespace bk {
namespace test {

//! The fallback switch's value for a peer whose certificate fails verification
struct CertificateCase {
	const char *name;
	//! brimbleton_allow_http_fallback, or nullptr for unset
	const char *allow_http_fallback;
	bool falls_back;
};

inline void PrintTo(const CertificateCase &certificate, std::ostream *out) {
	*out << certificate.name;
}

} // namespace test
} // namespace bk
