//===----------------------------------------------------------------------===//
// brimbleton test stand-ins
//
// tests/standins/test_certificates.hpp
//
// A throw-away certificate authority made at test time, the server certificates it
// signs, and a guard that makes OpenSSL's default verify paths trust it.
//===----------------------------------------------------------------------===//

#pragma once

#include <string>

namespace bk {
namespace test {

//! A certificate and its private key, each a PEM file
struct CertificatePair {
	//! PEM file of the certificate
	std::string cert_file;
	//! PEM file of the unencrypted private key
	std::string key_file;
};

//! A fresh CA and the certificates a TLS stand-in serves, in a temporary directory removed with it
class TestCertificateAuthority {
public:
	//! Generates every key and certificate (EC P-256, valid from a day ago for a year); throws std::runtime_error
	TestCertificateAuthority();
	~TestCertificateAuthority();
	TestCertificateAuthority(const TestCertificateAuthority &) = delete;
	TestCertificateAuthority &operator=(const TestCertificateAuthority &) = delete;

	//! PEM file of the CA certificate, the file to trust
	const std::string &CaFile() const {
		return ca_file;
	}
	//! Signed by the CA, subjectAltName IP:127.0.0.1 and DNS:localhost
	const CertificatePair &Server() const {
		return server;
	}
	//! Self-signed, same names as Server(): fails verification even when the CA is trusted
	const CertificatePair &Untrusted() const {
		return untrusted;
	}
	//! Signed by the CA but only for DNS:wrong-host.invalid: the chain verifies, the host name does not
	const CertificatePair &WrongHost() const {
		return wrong_host;
	}
	//! The temporary directory holding all files
	const std::string &Directory() const {
		return directory;
	}

private:
	std::string directory;
	std::string ca_file;
	CertificatePair server;
	CertificatePair untrusted;
	CertificatePair wrong_host;
};

//! Sets SSL_CERT_FILE to a CA file while it lives and restores the previous value after.
//! OpenSSL reads it whenever a client context loads the default verify paths, which cpp-httplib's
//! SSLClient does when no CA file or directory was given to it. Not thread-safe (setenv).
class ScopedCertFileTrust {
public:
	//! Makes `ca_file` the file of trusted certificates
	explicit ScopedCertFileTrust(const std::string &ca_file);
	~ScopedCertFileTrust();
	ScopedCertFileTrust(const ScopedCertFileTrust &) = delete;
	ScopedCertFileTrust &operator=(const ScopedCertFileTrust &) = delete;

private:
	bool had_previous;
	std::string previous;
};

} // namespace test
} // namespace bk
