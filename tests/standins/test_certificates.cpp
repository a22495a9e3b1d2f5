#include "test_certificates.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bk {
namespace test {

namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPointer = std::unique_ptr<X509, decltype(&X509_free)>;

// Drains the whole OpenSSL error queue, so the message carries every queued reason and none is
// left for a later call.
[[noreturn]] void Fail(const std::string &what) {
	std::string text = "TestCertificateAuthority: " + what;
	while (auto code = ERR_get_error()) {
		// ERR_error_string_n truncates to the buffer size and always terminates the text.
		char buffer[256];
		ERR_error_string_n(code, buffer, sizeof(buffer));
		text += "; ";
		text += buffer;
	}
	throw std::runtime_error(text);
}

KeyPointer NewKey() {
	// The deleter frees the key on every path, including when a later step throws.
	KeyPointer key(EVP_EC_gen("P-256"), EVP_PKEY_free);
	if (!key) {
		Fail("cannot generate an EC key");
	}
	return key;
}

void AddExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
	X509V3_CTX context;
	// Without a config database, values that refer to config sections cannot be resolved; set_ctx
	// then supplies the issuer and subject that hash and keyid values are computed from.
	X509V3_set_ctx_nodb(&context);
	X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
	auto extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
	if (!extension) {
		Fail("cannot make extension " + std::string(OBJ_nid2sn(nid)) + " = " + value);
	}
	// -1 appends at the end; X509_add_ext stores a copy, so the extension is freed here whether or
	// not the add worked.
	auto added = X509_add_ext(cert, extension, -1);
	X509_EXTENSION_free(extension);
	if (added != 1) {
		Fail("cannot add extension " + std::string(OBJ_nid2sn(nid)));
	}
}

//! A certificate for `key` named `common_name`, signed by `issuer_key` (issuer: `issuer`, or itself when null)
CertPointer NewCertificate(EVP_PKEY *key, const std::string &common_name, X509 *issuer, EVP_PKEY *issuer_key,
                           bool is_ca, const std::string &subject_alt_name, long serial) {
	CertPointer cert(X509_new(), X509_free);
	// Version value 2 means X.509 v3, which extensions require; notBefore is set a day back so a
	// slightly slow clock still accepts it, and notAfter a year ahead.
	if (!cert || X509_set_version(cert.get(), 2) != 1 ||
	    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
	    !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 60 * 60) ||
	    !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 60 * 60) || X509_set_pubkey(cert.get(), key) != 1) {
		Fail("cannot set up certificate " + common_name);
	}
	auto name = X509_get_subject_name(cert.get());
	if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
	                               reinterpret_cast<const unsigned char *>("brimbleton tests"), -1, -1, 0) != 1 ||
	    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
	                               reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1, 0) != 1) {
		Fail("cannot name certificate " + common_name);
	}
	// A null issuer makes the certificate self-signed: it names itself as issuer and its
	// extensions refer to itself.
	auto signer = issuer ? issuer : cert.get();
	if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
		Fail("cannot set the issuer of " + common_name);
	}
	// A CA may only sign certificates and CRLs; a leaf may only serve TLS and carries the names a
	// client checks.
	if (is_ca) {
		AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
		AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
	} else {
		AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
		AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
		AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
		AddExtension(cert.get(), signer, NID_subject_alt_name, subject_alt_name);
	}
	// Added before the authority key identifier, which with keyid:always takes the signer's
	// subject key identifier.
	AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
	if (issuer) {
		AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
	}
	// X509_sign returns the signature length, zero on failure.
	if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
		Fail("cannot sign certificate " + common_name);
	}
	return cert;
}

void WritePem(const std::string &path, EVP_PKEY *key, X509 *cert) {
	auto file = std::fopen(path.c_str(), "wb");
	if (!file) {
		Fail("cannot create \"" + path + "\"");
	}
	// Writes exactly one object: a non-null key is written and cert ignored, otherwise cert is
	// written.
	auto written = key ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr)
	                   : PEM_write_X509(file, cert);
	// fclose is checked too, since buffered data can fail to reach the file only when it is
	// closed.
	if (std::fclose(file) != 0 || written != 1) {
		Fail("cannot write \"" + path + "\"");
	}
}

CertificatePair WritePair(const std::string &directory, const std::string &stem, EVP_PKEY *key, X509 *cert) {
	// For stem "server" in directory d this gives d/server.crt and d/server.key.
	CertificatePair pair {directory + "/" + stem + ".crt", directory + "/" + stem + ".key"};
	WritePem(pair.cert_file, nullptr, cert);
	WritePem(pair.key_file, key, nullptr);
	return pair;
}

std::string MakeTemporaryDirectory() {
	auto pattern = (std::filesystem::temp_directory_path() / "bk_test_ca_XXXXXX").string();
	// mkdtemp rewrites the trailing X characters in place, so it needs a mutable, null-terminated
	// copy of the pattern.
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (!mkdtemp(buffer.data())) {
		throw std::runtime_error("TestCertificateAuthority: cannot create a directory from \"" + pattern + "\"");
	}
	return buffer.data();
}

} // namespace

// directory is set before the body so the catch below can remove it when any later step throws.
TestCertificateAuthority::TestCertificateAuthority() : directory(MakeTemporaryDirectory()) {
	try {
		const std::string local_names = "IP:127.0.0.1,DNS:localhost";
		auto ca_key = NewKey();
		// Each certificate gets its own serial, 1 to 4.
		auto ca_cert = NewCertificate(ca_key.get(), "brimbleton test CA", nullptr, ca_key.get(), true, "", 1);
		ca_file = directory + "/ca.crt";
		WritePem(ca_file, nullptr, ca_cert.get());

		auto server_key = NewKey();
		auto server_cert =
		    NewCertificate(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false, local_names, 2);
		server = WritePair(directory, "server", server_key.get(), server_cert.get());

		auto wrong_key = NewKey();
		// A valid chain to the CA but a name that matches no local address, for host name checks.
		auto wrong_cert = NewCertificate(wrong_key.get(), "wrong-host.invalid", ca_cert.get(), ca_key.get(), false,
		                                 "DNS:wrong-host.invalid", 3);
		wrong_host = WritePair(directory, "wrong_host", wrong_key.get(), wrong_cert.get());

		auto untrusted_key = NewKey();
		// The same names as the server certificate but self-signed, so it fails only on trust.
		auto untrusted_cert =
		    NewCertificate(untrusted_key.get(), "127.0.0.1", nullptr, untrusted_key.get(), false, local_names, 4);
		untrusted = WritePair(directory, "untrusted", untrusted_key.get(), untrusted_cert.get());
	} catch (...) {
		std::error_code ignored;
		std::filesystem::remove_all(directory, ignored);
		throw;
	}
}

TestCertificateAuthority::~TestCertificateAuthority() {
	std::error_code ignored;
	// Errors are ignored so the destructor never throws.
	std::filesystem::remove_all(directory, ignored);
}

ScopedCertFileTrust::ScopedCertFileTrust(const std::string &ca_file) {
	auto current = std::getenv("SSL_CERT_FILE");
	// had_previous tells an unset variable from an empty one, so the destructor restores exactly
	// the prior state.
	had_previous = current != nullptr;
	previous = current ? current : "";
	// Overwrites any current value; OpenSSL's default verify paths read this variable.
	setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
}

ScopedCertFileTrust::~ScopedCertFileTrust() {
	if (had_previous) {
		setenv("SSL_CERT_FILE", previous.c_str(), 1);
	} else {
		unsetenv("SSL_CERT_FILE");
	}
}

} // namespace test
} // namespace bk
