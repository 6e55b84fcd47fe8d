/*
 * Moves certificates and private keys between PEM files and OpenSSL objects, and turns certificate
 * fields into text. Loading goes through readFile into a memory BIO that the PEM parser consumes;
 * writing encodes into a memory BIO first and then passes the text to writeFileAtomic. Because
 * encoding finishes before the disk is touched, an encoding failure leaves the existing file as it
 * was.
 */
#include "Platform/CodeSign/ossl.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace nv::codesign {
namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

// The reference count rises before the pointer is wrapped, so the caller's own reference stays
// valid and each owner frees exactly one.
CertPtr shareCert(X509* cert) {
  if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
  return CertPtr(cert);
}

std::vector<CertPtr> loadCertsPem(const std::filesystem::path& path) {
  std::vector<CertPtr> out;
  std::string text;
  if (!readFile(path, &text)) return out;
  // The BIO reads text in place without copying, so text is declared first and outlives it. The
  // default limit of readFile, 4194304 bytes, keeps the size within int.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  // The end of the text shows up as a failed read, which leaves an error in OpenSSL's queue; it is
  // cleared below so that a later call does not report it.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert);
  }
  ERR_clear_error();
  return out;
}

KeyPtr loadKeyPem(const std::filesystem::path& path) {
  std::string text;
  if (!readFile(path, &text)) return nullptr;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

bool writeCertsPem(const std::filesystem::path& path, const std::vector<X509*>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return false;
  for (X509* cert : certs) {
    if (PEM_write_bio_X509(bio.get(), cert) != 1) return false;
  }
  return writeFileAtomic(path, bioText(bio.get()));
}

bool writeKeyPem(const std::filesystem::path& path, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  return writeFileAtomic(path, bioText(bio.get()), 0600);
}

std::string subjectField(const X509* cert, int nid) {
  const X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return {};
  // The search starts before the first entry (-1), so when a subject repeats a field the first
  // value is the one returned.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int size = ASN1_STRING_to_UTF8(&utf8, data);
  if (size < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
  OPENSSL_free(utf8);
  return out;
}

std::string commonName(const X509* cert) { return subjectField(cert, NID_commonName); }

std::string fingerprintSha256(const X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), md.data(), &size) != 1) return {};
  std::string hex = toHex(md.data(), size);
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string notAfterText(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert)) != 1) return {};
  return bioText(bio.get());
}

std::string toHex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "af" and 0x05 becomes "05", always two digits.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

bool readFile(const std::filesystem::path& path, std::string* out, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below even if the path is replaced meanwhile.
  bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
  std::string data;
  char buf[16384];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error clears ok and then leaves the loop; a read of zero bytes is the normal end and
    // leaves ok set.
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (data.size() > maxBytes) ok = false;
  }
  ::close(fd);
  if (ok) *out = std::move(data);
  return ok;
}

bool writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The temporary file sits beside the target because rename replaces atomically only within one
  // file system.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  // The mode is set while the file is still empty, so a private key is never on disk under wider
  // permissions than asked. fchmod also ignores the umask.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The close comes first in the expression so that it runs after a failed write too; its own
  // failure counts, since a write error may surface only here.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace nv::codesign
