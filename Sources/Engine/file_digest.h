// Model files on disk: opened without ever blocking (a FIFO or a device at a model path is
// refused, not waited on), as regular files only and up to a size bound; read whole, or hashed
// with SHA-256 in fixed chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Largest model file the engine opens. Models are loaded into memory whole.
inline constexpr uint64_t kNvModelMaxBytes = uint64_t{512} << 20;

enum : int {
  NV_FILE_OK = 0,
  NV_FILE_MISSING = 1,      // no such file, or it cannot be opened
  NV_FILE_NOT_REGULAR = 2,  // a directory, FIFO, socket or device
  NV_FILE_TOO_LARGE = 3,    // more bytes than the bound
  NV_FILE_READ_FAILED = 4,
};

// A short lower-case phrase for a code above ("not a regular file", ...); "" for NV_FILE_OK.
const char* nv_file_error_text(int code);

// Any thread; blocking reads of a regular file only. NV_FILE_OK with the whole file in *out when
// it is a regular file of at most max_bytes; another code otherwise (*out then unspecified).
int nv_read_regular_file(const char* path, uint64_t max_bytes, std::string* out);

// 64 lower-case hex digits and a NUL into out_hex. 0; -1 when an argument is missing.
int nv_sha256_hex(const void* data, size_t size, char out_hex[65]);

// Any thread; blocking I/O, constant memory. Hashes a regular file of at most max_bytes:
// NV_FILE_OK with out_hex filled, another code otherwise (out_hex untouched); NV_FILE_MISSING
// also for a missing argument.
int nv_sha256_regular_file_hex(const char* path, uint64_t max_bytes, char out_hex[65]);

// The same for any size up to kNvModelMaxBytes: 0 on success, -1 otherwise.
int nv_sha256_file_hex(const char* path, char out_hex[65]);

// Whether two hex digests are equal, ignoring case (64 digits each).
bool nv_sha256_hex_equal(const char* a, const char* b);
