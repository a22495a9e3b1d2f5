//===----------------------------------------------------------------------===//
// Test support: table cases of an HTTPS peer whose certificate fails, with or without the
// plain-HTTP fallback switched on.
//===----------------------------------------------------------------------===//

#pragma once

#include "test_certificates.hpp"

#include <ostream>

namespace bk {
namespace test {

//! A certificate that fails verification, and the fallback switch's value
struct CertificateCase {
	const char *name;
	const CertificatePair &(*certificate)(const TestCertificateAuthority &authority);
	//! brimbleton_allow_http_fallback, or nullptr for unset
	const char *allow_http_fallback;
	bool falls_back;
};

inline void PrintTo(const CertificateCase &certificate, std::ostream *out) {
	*out << certificate.name;
}

//! Self-signed: no authority the client trusts has signed it
inline const CertificatePair &Untrusted(const TestCertificateAuthority &authority) {
	return authority.Untrusted();
}

} // namespace test
} // namespace bk
