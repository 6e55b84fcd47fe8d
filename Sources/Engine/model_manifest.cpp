/*
 * Turns manifest text into a validated struct, then ties that struct to a real file on disk. The
 * parser copies the text into a terminated buffer so that substring searches can run on it, reads
 * every field into a local struct, and applies the value rules only once all required keys have
 * been read. Preflight runs the parser first, then resolves the root and the model path, checks
 * containment, and hashes the file last, so the costly read happens only for a path already
 * accepted. Both build their result locally and assign the caller's struct on success alone.
 */
#include "Engine/model_manifest.h"

#include <cctype>
#include <initializer_list>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Engine/file_digest.h"

namespace {

constexpr unsigned long long kU32Max = 4294967295ull;

// The cast matters: isspace is undefined for negative char values, which bytes above 127 become
// where char is signed.
const char* skip_space(const char* p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Finds the first occurrence of "key" anywhere in text and returns the position after the ':'
// that must follow it (white space allowed around it); nullptr when absent or not followed by ':'.
const char* value_after_key(const char* text, const char* key) {
  char quoted[40];
  const int n = std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
  // snprintf returns the length it needed, so n >= 40 means the key was cut short. Otherwise n is
  // the quoted key's length, used below to step past the match. Searching with the quotes keeps
  // "id" from matching inside "model_id".
  if (n <= 0 || static_cast<size_t>(n) >= sizeof quoted) return nullptr;
  const char* p = std::strstr(text, quoted);
  if (p == nullptr) return nullptr;
  p = skip_space(p + n);
  if (*p != ':') return nullptr;
  return skip_space(p + 1);
}

// Base-10 unsigned conversion at p: at least one character consumed, value <= 2^32 - 1.
bool read_u32_at(const char* p, uint32_t* out, const char** end_out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 10);
  // strtoull returns its maximum value on overflow, so the range test also rejects numbers too
  // long for 64 bits.
  if (end == p || v > kU32Max) return false;
  *out = static_cast<uint32_t>(v);
  if (end_out != nullptr) *end_out = end;
  return true;
}

bool read_number(const char* text, const char* key, uint32_t* out) {
  const char* p = value_after_key(text, key);
  return p != nullptr && read_u32_at(p, out, nullptr);
}

// A string value: from the opening quote to the next quote, no escapes, 1..capacity-1 bytes.
bool read_string(const char* text, const char* key, char* field, size_t capacity) {
  const char* p = value_after_key(text, key);
  if (p == nullptr || *p != '"') return false;
  ++p;
  const char* close = std::strchr(p, '"');
  if (close == nullptr) return false;
  const size_t len = static_cast<size_t>(close - p);
  // One byte stays free for the terminator: a 16-byte field takes at most 15 bytes. An empty
  // string is refused here, so it counts as a missing key.
  if (len < 1 || len > capacity - 1) return false;
  std::memcpy(field, p, len);
  field[len] = '\0';
  return true;
}

// Absent is acceptable to the parser because the descriptions are optional; Error rejects the
// manifest.
enum class SpecBins { Absent, Present, Error };

// Reads the optional tensor description {"shape": [1, 1, bins, 2]} of key.
SpecBins extract_spec_bins_if_present(const char* text, const char* key, uint32_t* bins) {
  char quoted[40];
  std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* p = std::strstr(text, quoted);
  if (p == nullptr) return SpecBins::Absent;
  p = std::strstr(p, "\"shape\"");
  if (p == nullptr) return SpecBins::Error;
  p = std::strchr(p, '[');
  if (p == nullptr) return SpecBins::Error;
  ++p;
  uint32_t dims[4];
  // Each read moves p past its number, and the loop then skips commas and white space: "[1, 1,
  // 161, 2]" gives dims 1, 1, 161, 2 and leaves p at the ']'. A fifth number fails the bracket
  // test below.
  for (uint32_t& dim : dims) {
    while (*p == ',' || std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!read_u32_at(p, &dim, &p)) return SpecBins::Error;
  }
  p = skip_space(p);
  if (*p != ']') return SpecBins::Error;
  if (dims[0] != 1 || dims[1] != 1 || dims[3] != 2) return SpecBins::Error;
  *bins = dims[2];
  return SpecBins::Present;
}

bool valid_id(const char* id) {
  const size_t len = std::strlen(id);
  if (len < 1 || len > 63) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_sha256_hex(const char* hex) {
  if (std::strlen(hex) != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) return false;
  }
  return true;
}

bool one_of(const char* value, std::initializer_list<const char*> accepted) {
  for (const char* word : accepted) {
    if (std::strcmp(value, word) == 0) return true;
  }
  return false;
}

// Both accepted sets describe a 20 ms window with a hop of half its length: 320 / 16000 and 960 /
// 48000 are each 0.02 s.
bool supported_geometry(uint32_t rate, uint32_t n_fft, uint32_t hop) {
  return (rate == 16000 && n_fft == 320 && hop == 160) ||
         (rate == 48000 && n_fft == 960 && hop == 480);
}

// The resolved file must be the resolved root itself or lie below it.
bool path_inside_root(const char* root, const char* path) {
  const size_t len = std::strlen(root);
  if (std::strncmp(path, root, len) != 0) return false;
  // "/" as the root: everything absolute lies inside it.
  if (len > 0 && root[len - 1] == '/') return true;
  // A matching prefix is not enough: with root "/models", the path "/models-old/a.onnx" also
  // starts with it, but the next character is '-', so it is refused.
  return path[len] == '\0' || path[len] == '/';
}

}  // namespace

int nv_model_manifest_parse(const char* text, uint64_t length, nv_model_manifest* out) {
  // The strict upper bound leaves room for the terminator written at buffer[length], and must be
  // tested before the copy.
  if (text == nullptr || out == nullptr || length == 0 || length >= kNvManifestMaxBytes) return -1;
  char buffer[kNvManifestMaxBytes];
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  nv_model_manifest m{};

  uint32_t schema = 0;
  if (!read_number(buffer, "schema_version", &schema) || schema != 1) return -1;
  if (!read_string(buffer, "id", m.id, sizeof m.id) ||
      !read_string(buffer, "display_name", m.display_name, sizeof m.display_name) ||
      !read_string(buffer, "tier", m.tier, sizeof m.tier) ||
      !read_string(buffer, "runtime", m.runtime, sizeof m.runtime) ||
      !read_string(buffer, "execution_provider", m.execution_provider, sizeof m.execution_provider) ||
      !read_string(buffer, "window", m.stft_window, sizeof m.stft_window) ||
      !read_string(buffer, "onnx_path", m.onnx_path, sizeof m.onnx_path) ||
      !read_string(buffer, "checksum_sha256", m.checksum_sha256, sizeof m.checksum_sha256) ||
      !read_number(buffer, "sample_rate_hz", &m.sample_rate_hz) ||
      !read_number(buffer, "channels", &m.channels) || !read_number(buffer, "n_fft", &m.n_fft) ||
      !read_number(buffer, "hop", &m.hop_samples) ||
      !read_number(buffer, "lookahead_frames", &m.lookahead_frames)) {
    return -1;
  }
  // Derived before n_fft is validated, because the tensor check below compares against it: 320
  // gives 161 bins, 960 gives 481. An unsupported n_fft is still refused by the geometry test.
  m.spec_bins = m.n_fft / 2 + 1;

  for (const char* key : {"input_0_spec", "output_0_spec"}) {
    uint32_t bins = 0;
    const SpecBins found = extract_spec_bins_if_present(buffer, key, &bins);
    if (found == SpecBins::Error || (found == SpecBins::Present && bins != m.spec_bins)) return -1;
  }

  // The ".." test is a plain substring match, so a name such as "a..b.onnx" is refused too.
  // Symbolic links cannot be seen in the text; preflight deals with them.
  if (!valid_id(m.id) || m.display_name[0] == '\0' ||
      !one_of(m.tier, {"light", "balanced", "hq"}) || std::strcmp(m.runtime, "onnx") != 0 ||
      std::strcmp(m.execution_provider, "cpu") != 0 || std::strcmp(m.stft_window, "vorbis") != 0 ||
      m.onnx_path[0] == '/' || std::strstr(m.onnx_path, "..") != nullptr ||
      !valid_sha256_hex(m.checksum_sha256) || m.channels != 1 || m.lookahead_frames < 1 ||
      m.lookahead_frames > 8 || !supported_geometry(m.sample_rate_hz, m.n_fft, m.hop_samples)) {
    return -1;
  }
  *out = m;
  return 0;
}

int nv_model_preflight_manifest(const char* model_root, const char* text, uint64_t length,
                                nv_model_preflight* out, const char** reason) {
  const char* ignored = nullptr;
  // Refers to the caller's pointer, or to a dummy when none was given. Each stage sets its phrase
  // before its checks, so an early return leaves the right reason behind; a new check needs its
  // phrase set first.
  const char*& why = reason != nullptr ? *reason : ignored;
  why = "not a valid model manifest";
  if (model_root == nullptr || model_root[0] == '\0' || text == nullptr || out == nullptr) return -1;
  nv_model_preflight work{};
  if (nv_model_manifest_parse(text, length, &work.manifest) != 0) return -1;

  why = "model root not found";
  char root[PATH_MAX];
  // The root is made canonical so that it can be compared, as text, with the canonical model path.
  if (::realpath(model_root, root) == nullptr) return -1;

  why = "model file not found";
  char joined[1024];
  const int n = std::snprintf(joined, sizeof joined, "%s/%s", root, work.manifest.onnx_path);
  // A joined path that would be truncated is refused, since the shortened text could name a
  // different file.
  if (n < 1 || static_cast<size_t>(n) >= sizeof joined) return -1;

  char resolved[PATH_MAX];
  if (::realpath(joined, resolved) == nullptr) return -1;
  why = "model file lies outside the model root";
  // Tested on the resolved path, because a link below the root may point outside it.
  if (!path_inside_root(root, resolved)) return -1;
  char actual[65];
  const int read = nv_sha256_regular_file_hex(resolved, kNvModelMaxBytes, actual);
  if (read == NV_FILE_NOT_REGULAR) why = "model file is not a regular file";
  if (read == NV_FILE_TOO_LARGE) why = "model file is larger than 512 MiB";
  if (read == NV_FILE_MISSING || read == NV_FILE_READ_FAILED) why = "model file cannot be read";
  if (read != NV_FILE_OK) return -1;
  why = "model file's checksum does not match the manifest";
  if (!nv_sha256_hex_equal(actual, work.manifest.checksum_sha256)) return -1;

  why = "model file path too long";
  // PATH_MAX can exceed the 1024-byte field, so this test is what keeps the strcpy below within
  // bounds.
  if (std::strlen(resolved) >= sizeof work.onnx_realpath) return -1;
  std::strcpy(work.onnx_realpath, resolved);
  *out = work;
  why = "";
  return 0;
}
