/*
 * Reads bounded regular files into memory and computes SHA-256 digests of buffers and files as
 * lowercase hex. Both file paths go through open_regular, which checks type and size on the open
 * descriptor, so the checks apply to the very file that is then read. The bound is tested again on
 * the bytes really read, because a file can grow after the first check. File functions return
 * NV_FILE codes, while nv_sha256_hex and nv_sha256_file_hex reduce the outcome to 0 or -1.
 */
#include "Engine/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

namespace {

constexpr size_t kChunkBytes = 32768;
constexpr size_t kDigestBytes = 32;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Owns one descriptor and closes it on every return path; not copyable, since two owners would
// close the same number twice.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes 65 characters, terminator included, high half of each byte first: 0xa5 becomes "a5".
void hex_digest(const unsigned char* digest, char* out_hex) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kDigestBytes; ++i) {
    out_hex[2 * i] = kDigits[digest[i] >> 4];
    out_hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  out_hex[2 * kDigestBytes] = '\0';
}

// Opens without blocking (O_NONBLOCK: a FIFO with no writer would otherwise hang the open) and
// accepts only a regular file within the bound; the flag is then cleared for ordinary reads.
int open_regular(const char* path, uint64_t max_bytes, Fd& fd, uint64_t* size_out) {
  if (path == nullptr) return NV_FILE_MISSING;
  // Any failure to open, a permission error included, is reported as missing.
  fd.reset(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return NV_FILE_MISSING;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NV_FILE_READ_FAILED;
  if (!S_ISREG(st.st_mode)) return NV_FILE_NOT_REGULAR;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return NV_FILE_TOO_LARGE;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  *size_out = static_cast<uint64_t>(st.st_size);
  return NV_FILE_OK;
}

// Reads up to size bytes; -1 on a read error. Short when the file shrank meanwhile.
ssize_t read_full(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    // A signal interrupted the call before any data came, so the same read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

const char* nv_file_error_text(int code) {
  switch (code) {
    case NV_FILE_OK: return "";
    case NV_FILE_MISSING: return "not found";
    case NV_FILE_NOT_REGULAR: return "not a regular file";
    case NV_FILE_TOO_LARGE: return "too large";
    default: return "cannot be read";
  }
}

// Use the contents of out only after NV_FILE_OK: a failure after the resize leaves it enlarged or
// partly filled.
int nv_read_regular_file(const char* path, uint64_t max_bytes, std::string* out) {
  if (out == nullptr) return NV_FILE_MISSING;
  Fd fd;
  uint64_t size = 0;
  if (const int code = open_regular(path, max_bytes, fd, &size); code != NV_FILE_OK) return code;
  // One byte more than stat said: a file that grew past the bound since is still refused.
  out->resize(static_cast<size_t>(size) + 1);
  const ssize_t n = read_full(fd.get(), out->data(), out->size());
  if (n < 0) return NV_FILE_READ_FAILED;
  // With a bound of 100 and a 100-byte file the buffer has 101 bytes; if the file has grown, 101
  // are read and refused here.
  if (static_cast<uint64_t>(n) > max_bytes) return NV_FILE_TOO_LARGE;
  out->resize(static_cast<size_t>(n));
  return NV_FILE_OK;
}

int nv_sha256_hex(const void* data, size_t size, char out_hex[65]) {
  // Null data is accepted with size 0, which gives the digest of empty input.
  if ((data == nullptr && size != 0) || out_hex == nullptr) return -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr) != 1 || len != kDigestBytes) {
    return -1;
  }
  hex_digest(digest, out_hex);
  return 0;
}

// Hashes in chunks, so memory use does not grow with the file.
int nv_sha256_regular_file_hex(const char* path, uint64_t max_bytes, char out_hex[65]) {
  if (out_hex == nullptr) return NV_FILE_MISSING;
  Fd fd;
  uint64_t size = 0;
  if (const int code = open_regular(path, max_bytes, fd, &size); code != NV_FILE_OK) return code;
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return NV_FILE_READ_FAILED;
  auto buffer = std::make_unique<char[]>(kChunkBytes);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_full(fd.get(), buffer.get(), kChunkBytes);
    if (n < 0) return NV_FILE_READ_FAILED;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return NV_FILE_TOO_LARGE;
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) {
      return NV_FILE_READ_FAILED;
    }
    // read_full comes back short only at the end of the file, so a partial chunk is the last. A
    // size that is an exact multiple of the chunk takes one more round with n equal to 0.
    if (static_cast<size_t>(n) < kChunkBytes) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != kDigestBytes) {
    return NV_FILE_READ_FAILED;
  }
  hex_digest(digest, out_hex);
  return NV_FILE_OK;
}

int nv_sha256_file_hex(const char* path, char out_hex[65]) {
  return nv_sha256_regular_file_hex(path, kNvModelMaxBytes, out_hex) == NV_FILE_OK ? 0 : -1;
}

// True only for two strings of exactly 64 characters that match regardless of letter case. The
// terminator is tested at each position first, so a shorter string is not read past its end.
bool nv_sha256_hex_equal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (size_t i = 0; i < 2 * kDigestBytes; ++i) {
    if (a[i] == '\0' || b[i] == '\0' ||
        std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return a[2 * kDigestBytes] == '\0' && b[2 * kDigestBytes] == '\0';
}
