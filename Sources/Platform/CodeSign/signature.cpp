/*
 * Makes and opens detached-file signatures that carry their own signed text. Signing hashes the
 * file, writes identifier, digest and size as a code directory, wraps that in CMS and stores the
 * DER beside the file. Opening goes the other way: it checks the CMS structure, verifies the
 * signature, and only then parses the directory. It does not hash the file again, so a caller must
 * compare the directory with digestFile() or digestDescriptor() and have the signer's chain judged
 * separately.
 */
#include "Platform/CodeSign/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace nv::codesign {
namespace {

constexpr std::string_view kMagicLine = "nuvro-code-directory 1";
// With the longest identifier and a 20-digit size, the four lines take 23 + 267 + 72 + 26 = 388
// bytes, well under kMaxDirectory. Redo that sum before adding fields or raising this limit.
constexpr size_t kMaxIdentifier = 255;
// A code directory is a few lines; anything much larger is not one.
constexpr size_t kMaxDirectory = 1024;

using CmsPtr = std::unique_ptr<CMS_ContentInfo, OsslFree<&CMS_ContentInfo_free>>;

// True for empty text as well, so the caller checks the length itself.
bool isHexLower(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits off the next line (without its line feed); false when no line feed remains.
bool nextLine(std::string_view* text, std::string_view* line) {
  size_t nl = text->find('\n');
  if (nl == std::string_view::npos) return false;
  *line = text->substr(0, nl);
  text->remove_prefix(nl + 1);
  return true;
}

// Takes one line of the form key, one blank, value. The size test comes before the index, since a
// line that is just the key has no character there. The value may be empty or begin with another
// blank; the caller's checks on each value refuse those.
bool takeField(std::string_view* text, std::string_view key, std::string_view* value) {
  std::string_view line;
  if (!nextLine(text, &line) || line.substr(0, key.size()) != key || line.size() <= key.size() ||
      line[key.size()] != ' ') {
    return false;
  }
  *value = line.substr(key.size() + 1);
  return true;
}

}  // namespace

std::filesystem::path signaturePathFor(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + ".sig");
}

// The allowed set has no blank or line feed, so an identifier cannot break out of its line and add
// fields to the code directory.
bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifier) return false;
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Writes the fields as given, without checking them; signFile() validates the identifier
// beforehand. The layout must stay in step with decodeCodeDirectory(), which accepts no other
// order.
std::string encodeCodeDirectory(const CodeDirectory& cd) {
  return std::string(kMagicLine) + "\nidentifier " + cd.identifier + "\nsha256 " + cd.sha256 +
         "\nsize " + std::to_string(cd.size) + "\n";
}

std::optional<CodeDirectory> decodeCodeDirectory(std::string_view text) {
  if (text.size() > kMaxDirectory) return std::nullopt;
  std::string_view line;
  std::string_view identifier;
  std::string_view sha;
  std::string_view size;
  // Each step consumes one line, so the order of these calls is the order of the fields. A missing
  // last line feed fails in nextLine(), and anything after the size line leaves text non-empty.
  if (!nextLine(&text, &line) || line != kMagicLine ||
      !takeField(&text, "identifier", &identifier) || !takeField(&text, "sha256", &sha) ||
      !takeField(&text, "size", &size) || !text.empty()) {
    return std::nullopt;
  }
  CodeDirectory cd;
  // from_chars takes no blanks or sign and reports overflow, and the end comparison refuses a
  // partly read number such as 12x.
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), cd.size);
  if (ec != std::errc() || end != size.data() + size.size() || !isValidIdentifier(identifier) ||
      sha.size() != 64 || !isHexLower(sha)) {
    return std::nullopt;
  }
  cd.identifier = std::string(identifier);
  cd.sha256 = std::string(sha);
  return cd;
}

namespace {
// A plain tally that orders no other data, so relaxed access is enough.
std::atomic<uint64_t> gDigestedBytes{0};
}  // namespace

uint64_t digestedByteCount() { return gDigestedBytes.load(std::memory_order_relaxed); }

// Fills sha256 and size but leaves out->identifier alone, which lets signFile() set the identifier
// first. Nothing in *out changes on failure.
bool digestDescriptor(int fd, CodeDirectory* out) {
  std::unique_ptr<EVP_MD_CTX, OsslFree<&EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::array<unsigned char, 65536> buf{};
  uint64_t total = 0;
  while (true) {
    // The running total doubles as the read offset, so a short read simply continues where it
    // stopped. The size is thus the number of bytes hashed, not what the file system reports.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return false;
    total += static_cast<uint64_t>(n);
    gDigestedBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdSize = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &mdSize) != 1) return false;
  out->sha256 = toHex(md.data(), mdSize);
  out->size = total;
  return true;
}

bool digestFile(const std::filesystem::path& path, CodeDirectory* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = digestDescriptor(fd, out);
  ::close(fd);
  return ok;
}

std::optional<std::string> signCodeDirectory(const Identity& identity, const CodeDirectory& cd) {
  if (!identity.cert || !identity.key) return std::nullopt;
  std::string content = encodeCodeDirectory(cd);
  // This BIO reads content in place without copying, so the string must outlive it.
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  CertStackView chain(sk_X509_new_null());
  if (!in || !chain) return std::nullopt;
  for (const CertPtr& c : identity.chain) {
    // The push takes no reference of its own; identity keeps the certificates alive while the
    // stack is in use.
    if (sk_X509_push(chain.get(), c.get()) <= 0) return std::nullopt;
  }
  // CMS_BINARY keeps the line feeds from being converted to CRLF, which decodeCodeDirectory()
  // would refuse. CMS_DETACHED is not given, so the directory is embedded and openSignature() can
  // read it back.
  CmsPtr cms(CMS_sign(identity.cert.get(), identity.key.get(), chain.get(), in.get(),
                      CMS_BINARY | CMS_NOSMIMECAP));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!cms || !out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into the result before
  // the BIO goes away.
  long size = BIO_get_mem_data(out.get(), &data);
  if (size <= 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

// The signature file is written last, once everything else has succeeded, so a failure before that
// leaves an existing one as it was.
bool signFile(const std::filesystem::path& file, std::string_view identifier,
              const Identity& identity, std::string* error) {
  auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  if (!isValidIdentifier(identifier)) return fail("invalid identifier");
  CodeDirectory cd;
  cd.identifier = std::string(identifier);
  if (!digestFile(file, &cd)) return fail("cannot read " + file.string());
  std::optional<std::string> der = signCodeDirectory(identity, cd);
  if (!der) return fail("signing failed (incomplete identity?)");
  if (!writeFileAtomic(signaturePathFor(file), *der)) {
    return fail("cannot write " + signaturePathFor(file).string());
  }
  return true;
}

// Every failure clears OpenSSL's per-thread error queue, so stale errors do not surface in a
// later, unrelated call.
OSStatus openSignature(std::string_view der, SignatureContents* out, std::string* error) {
  auto fail = [error](OSStatus status, std::string text) {
    if (error != nullptr) *error = std::move(text);
    ERR_clear_error();
    return status;
  };
  // The BIO below takes an int length, so the size has to fit before the cast.
  if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) {
    return fail(kStatusBadObjectFormat, "signature unreadable");
  }
  BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  if (!in) return fail(kStatusBadObjectFormat, "signature unreadable");
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return fail(kStatusBadObjectFormat, "signature is not CMS signed data");
  }
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
    return fail(kStatusBadObjectFormat, "signed content has the wrong type");
  }
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return fail(kStatusBadObjectFormat, "signature must have exactly one signer");
  }
  // CMS_verify() writes the signed content here. It is parsed only after that call succeeds, so
  // the directory comes from bytes the signature covers.
  BioPtr content(BIO_new(BIO_s_mem()));
  if (!content) return fail(kStatusBadObjectFormat, "out of memory");
  // The signer's certificate is judged later against the trust store, not here.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    return fail(kStatusSignatureFailed, "signature does not match its content");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(content.get(), &data);
  std::optional<CodeDirectory> cd =
      decodeCodeDirectory(size > 0 ? std::string_view(data, static_cast<size_t>(size)) : "");
  if (!cd) return fail(kStatusBadObjectFormat, "signed content is not a code directory");
  // The signers are known once CMS_verify() has matched them to certificates, so this has to
  // follow it. The certificates in this stack still belong to cms.
  CertStackView signers(CMS_get0_signers(cms.get()));
  CertStackOwner certs(CMS_get1_certs(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    return fail(kStatusBadObjectFormat, "signer certificate missing");
  }
  SignatureContents result;
  result.directory = std::move(*cd);
  // cms is freed on return, so the result needs its own handle on the signer.
  result.signer = shareCert(sk_X509_value(signers.get(), 0));
  // The stack is null when the message carries no certificates, hence the test in the loop
  // condition.
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
    result.certificates.push_back(shareCert(sk_X509_value(certs.get(), i)));
  }
  if (out != nullptr) *out = std::move(result);
  return kStatusOk;
}

}  // namespace nv::codesign
