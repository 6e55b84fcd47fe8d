/*
 * Writes and reads a small one-line JSON record with a schema number, a ring ABI number and two
 * names. Reading is no general JSON parse: each value is found by searching the text for its
 * quoted key, so the order of keys does not matter, but the spelling around the colon does. Both
 * directions return -1 on failure.
 */
#include "Broker/active_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPatternSize = 32;

// "\"<key>\":" followed by tail into a 32-byte buffer; false when it would be 32 characters or
// more.
bool keyPattern(const char* key, const char* tail, char (&pattern)[kPatternSize]) {
  const int n = std::snprintf(pattern, sizeof pattern, "\"%s\":%s", key, tail);
  return n >= 0 && static_cast<size_t>(n) < sizeof pattern;
}

// Unsigned decimal right after the key, as strtoull reads it (blanks, a sign, saturation at the
// largest 64-bit value); false when no digit is read.
bool readNumber(const char* text, const char* key, uint64_t* value) {
  char pattern[kPatternSize];
  if (!keyPattern(key, "", pattern)) return false;
  // The first match anywhere in the text is used, and no blank may stand between the key and its
  // colon.
  const char* hit = std::strstr(text, pattern);
  if (hit == nullptr) return false;
  const char* start = hit + std::strlen(pattern);
  char* end = nullptr;
  const unsigned long long v = std::strtoull(start, &end, 10);
  if (end == start) return false;
  *value = static_cast<uint64_t>(v);
  return true;
}

// The opening quote is part of the pattern, so it must follow the colon directly. The value runs
// to the next quote, with no escapes decoded.
bool readString(const char* text, const char* key, char* dest, size_t destSize) {
  char pattern[kPatternSize];
  if (!keyPattern(key, "\"", pattern)) return false;
  const char* hit = std::strstr(text, pattern);
  if (hit == nullptr) return false;
  const char* start = hit + std::strlen(pattern);
  const char* close = std::strchr(start, '"');
  if (close == nullptr) return false;
  const size_t len = static_cast<size_t>(close - start);
  // An empty value is refused, as is one that leaves no room for the terminator: a 32-byte dest
  // takes at most 31 characters.
  if (len == 0 || len >= destSize) return false;
  std::memcpy(dest, start, len);
  dest[len] = '\0';
  return true;
}

}  // namespace

int nv_active_json_build(char* buffer, size_t size, uint32_t ring_abi, const char* cap_shm,
                         const char* out_shm) {
  if (buffer == nullptr || cap_shm == nullptr || out_shm == nullptr) return -1;
  const int n = std::snprintf(
      buffer, size, "{\"schema\":%u,\"ring_abi\":%u,\"cap_shm\":\"%s\",\"out_shm\":\"%s\"}\n",
      kNVActiveSchema, ring_abi, cap_shm, out_shm);
  // snprintf returns the length the whole text needs without its terminator, so n equal to size
  // already means it was cut short.
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

int nv_active_json_parse(const char* text, size_t length, uint32_t* ring_abi, char* cap_shm,
                         size_t cap_size, char* out_shm, size_t out_size) {
  if (text == nullptr || ring_abi == nullptr || cap_shm == nullptr || out_shm == nullptr ||
      length >= kNVActiveTextMax) {
    return -1;
  }
  // The text comes with a length and need not be terminated, but the searches below need a
  // terminator; the strict length limit above keeps a byte for it.
  char copy[kNVActiveTextMax];
  std::memcpy(copy, text, length);
  copy[length] = '\0';

  uint64_t schema = 0;
  if (!readNumber(copy, "schema", &schema) || static_cast<uint32_t>(schema) != kNVActiveSchema)
    return -1;
  uint64_t abi = 0;
  if (!readNumber(copy, "ring_abi", &abi)) return -1;
  *ring_abi = static_cast<uint32_t>(abi);
  // The outputs are filled one by one, so a failure here leaves ring_abi already written. Callers
  // can rely on them only when 0 is returned.
  if (!readString(copy, "cap_shm", cap_shm, cap_size)) return -1;
  if (!readString(copy, "out_shm", out_shm, out_size)) return -1;
  return 0;
}
