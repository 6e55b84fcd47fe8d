#include "Engine/file_digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

constexpr size_t kChunkBytes = 32768;
constexpr size_t kDigestBytes = 32;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

void hex_digest(const unsigned char* digest, char* out_hex) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kDigestBytes; ++i) {
    out_hex[2 * i] = kDigits[digest[i] >> 4];
    out_hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  out_hex[2 * kDigestBytes] = '\0';
}

}  // namespace

int nv_sha256_file_hex(const char* path, char out_hex[65]) {
  if (path == nullptr || out_hex == nullptr) return -1;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) return -1;
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return -1;

  auto buffer = std::make_unique<unsigned char[]>(kChunkBytes);
  for (;;) {
    const size_t n = std::fread(buffer.get(), 1, kChunkBytes, file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1) return -1;
    if (n < kChunkBytes) break;
  }
  if (std::ferror(file.get())) return -1;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != kDigestBytes) return -1;
  hex_digest(digest, out_hex);
  return 0;
}
