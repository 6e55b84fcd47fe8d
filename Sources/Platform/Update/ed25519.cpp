/*
 * Wraps OpenSSL's EVP interface to make Ed25519 keys, sign and verify, with base64 text at the
 * boundary and raw bytes inside. Signing and verifying first pass their text through the strict
 * decoder and check the decoded sizes, so OpenSSL is handed only buffers of the length it expects.
 * OpenSSL objects sit in unique_ptr wrappers, which lets each early return release them. No state
 * is shared between calls.
 */
#include "Platform/Update/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "Platform/SysRoot/text_trim.h"

namespace nv::update {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string base64Encode(std::string_view data) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra 1. A 32-byte key needs 4 * (34 / 3) + 1 = 45 bytes, and the
  // resize then drops the NUL to leave 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  text = nv::text::trim(text);
  // Checked after trimming, so a trailing newline does not count towards the length.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // padding only in the last two places
      // Once padding has begun, any other character is refused by the branch below, so "ab=c"
      // fails although its "=" stands in an allowed place.
      ++padding;
    } else if (!alpha || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(3 * (text.size() / 4) + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "TQ=="
  // returns n = 3 with padding = 2, which leaves the single byte "M".
  if (n < 0 || static_cast<size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::optional<Ed25519KeyPair> generateEd25519KeyPair() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return std::nullopt;
  // Takes ownership at once, so the failure return below also frees the key.
  PkeyPtr key(raw);
  std::string seed(kKeySize, '\0');
  std::string pub(kKeySize, '\0');
  // The lengths go in as buffer capacity and come back as bytes written, which is why they are
  // compared with kKeySize afterwards.
  size_t seedLen = seed.size();
  size_t pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                   &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pubLen) != 1 ||
      seedLen != kKeySize || pubLen != kKeySize)
    return std::nullopt;
  return Ed25519KeyPair{base64Encode(seed), base64Encode(pub)};
}

std::optional<std::string> signEd25519(std::string_view privateKeyB64, std::string_view message) {
  const auto seed = base64Decode(privateKeyB64);
  if (!seed || seed->size() != kKeySize) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(*seed), kKeySize));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null. For the same reason the
  // message goes through the one-shot EVP_DigestSign rather than update calls.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::nullopt;
  std::string sig(kSignatureSize, '\0');
  size_t sigLen = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                     bytes(message), message.size()) != 1 ||
      sigLen != kSignatureSize)
    return std::nullopt;
  return base64Encode(sig);
}

bool verifyEd25519(std::string_view publicKeyB64, std::string_view signatureB64,
                   std::string_view message) {
  const auto pub = base64Decode(publicKeyB64);
  const auto sig = base64Decode(signatureB64);
  // The sizes must be settled before the next call, which reads kKeySize bytes from the decoded
  // key whatever its real length.
  if (!pub || !sig || pub->size() != kKeySize || sig->size() != kSignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*pub), kKeySize));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Compared with 1 because a bad signature gives 0 and other errors can give a negative value,
  // which would count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), bytes(*sig), sig->size(), bytes(message), message.size()) == 1;
}

}  // namespace nv::update
