// Owners for the OpenSSL objects the code signing layer passes around, and the few certificate
// reads every part of it needs (PEM files, names, fingerprints). Nothing here knows about code.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nv::codesign {

// Deleter calling an OpenSSL free function: std::unique_ptr<X509_STORE,
// OsslFree<&X509_STORE_free>>.
template <auto FreeFn>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};
using CertPtr = std::unique_ptr<X509, OsslFree<&X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<&EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<&BIO_free>>;

// Certificate stacks: a view frees only the stack, an owner its certificates too.
struct CertStackViewFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
struct CertStackOwnerFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using CertStackView = std::unique_ptr<STACK_OF(X509), CertStackViewFree>;
using CertStackOwner = std::unique_ptr<STACK_OF(X509), CertStackOwnerFree>;

// A new owning reference to the same certificate (X509_up_ref). Null in, null out.
CertPtr shareCert(X509* cert);

// PEM files. load* return empty (or null) when the file is missing or holds no valid object;
// loadCertsPem reads every certificate of the file in order. write* create the parent folders,
// replace the file atomically and return false on any I/O error. Private keys are written 0600.
std::vector<CertPtr> loadCertsPem(const std::filesystem::path& path);
KeyPtr loadKeyPem(const std::filesystem::path& path);
bool writeCertsPem(const std::filesystem::path& path, const std::vector<X509*>& certs);
bool writeKeyPem(const std::filesystem::path& path, EVP_PKEY* key);

// Certificate reads. Empty text when the field is absent.
std::string subjectField(const X509* cert,
                         int nid);  // e.g. NID_commonName, NID_organizationalUnitName
std::string commonName(const X509* cert);
// SHA-256 of the DER encoding as 64 upper-case hexadecimal digits.
std::string fingerprintSha256(const X509* cert);
// "Jan  1 00:00:00 2036 GMT" style expiry text.
std::string notAfterText(const X509* cert);

// Lower-case hexadecimal of bytes.
std::string toHex(const unsigned char* data, size_t size);

// Reads a whole regular file of at most maxBytes. Opened without blocking, so a FIFO or device
// planted where a signature or setting is expected cannot stall the reader. False if it is not
// a regular file, is larger, or cannot be read; *out untouched then.
inline constexpr size_t kMaxReadFile = 4 * 1024 * 1024;
bool readFile(const std::filesystem::path& path, std::string* out, size_t maxBytes = kMaxReadFile);
// Writes a whole file atomically (temporary file in the same folder, then rename).
bool writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                     unsigned mode = 0644);

}  // namespace nv::codesign
