// Model manifests: the small JSON files that describe each noise-removal model, and the preflight
// that resolves a manifest's model file under the model root and verifies its SHA-256 before
// anything loads it.
//
//   manifest text --nv_model_manifest_parse--> nv_model_manifest
//                 --nv_model_preflight_manifest (root, text)--> nv_model_preflight
//                                                 (manifest + canonical path of the verified file)
//
// The reader is deliberately not a JSON parser: each key is found by plain substring search of its
// quoted name, so the rules below (first occurrence only, no escapes, numbers read as unsigned
// integers) are part of the format. Both functions are pure apart from the file reads of the
// preflight and log nothing; the preflight can say why it refused.
#pragma once

#include <cstdint>

// Largest accepted manifest: the text must be strictly shorter than this.
inline constexpr uint64_t kNvManifestMaxBytes = 4096;

// One parsed manifest. Strings are NUL-terminated inside their fixed arrays.
struct nv_model_manifest {
  char id[64];                  // "id": 1-63 of [A-Za-z0-9_-]
  char display_name[64];        // "display_name": 1-63 bytes
  char tier[16];                // "tier": "light", "balanced" or "hq"
  char runtime[16];             // "runtime": "onnx"
  char execution_provider[16];  // "execution_provider": "cpu"
  char stft_window[16];         // "window": "vorbis"
  char onnx_path[256];          // "onnx_path": relative, no leading '/', no ".." anywhere
  char checksum_sha256[65];     // "checksum_sha256": 64 hex digits, either case
  uint32_t sample_rate_hz;      // "sample_rate_hz": 16000 or 48000
  uint32_t channels;            // "channels": 1
  uint32_t n_fft;               // "n_fft": 320 or 960
  uint32_t spec_bins;           // not in the text: n_fft / 2 + 1
  uint32_t hop_samples;         // "hop": 160 or 480
  uint32_t lookahead_frames;    // "lookahead_frames": 1-8
};

// A manifest whose model file was found inside the model root with the right checksum.
struct nv_model_preflight {
  nv_model_manifest manifest;
  char onnx_realpath[1024];  // canonical absolute path of the verified model file
};

// Any thread; no allocation (parses in a fixed stack buffer). text need not be NUL-terminated.
// 0 and out filled when the manifest is acceptable; -1 otherwise with out untouched (missing
// text or out, length 0 or >= 4096, a required key missing or malformed, a value outside the
// accepted set, an unsupported geometry, or a tensor shape that disagrees with n_fft).
int nv_model_manifest_parse(const char* text, uint64_t length, nv_model_manifest* out);

// Any thread; blocking file I/O (hashes the whole model file, 32 KiB at a time, every call; the
// file is opened without blocking and must be a regular file of at most kNvModelMaxBytes).
// 0 and out filled when the manifest parses, its onnx_path resolves (symbolic links followed) to
// an existing file inside the canonical model_root, and the file's SHA-256 equals the manifest's
// checksum; -1 otherwise with out untouched. When reason is present it receives a static phrase
// saying why ("" on success), for the logs and messages of callers.
int nv_model_preflight_manifest(const char* model_root, const char* text, uint64_t length,
                                nv_model_preflight* out, const char** reason = nullptr);
