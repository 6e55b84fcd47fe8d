// The active file names the rings of the running broker, one JSON line:
//   {"schema":1,"ring_abi":2,"cap_shm":"/nuvro-cap-<suffix>","out_shm":"/nuvro-out-<suffix>"}\n
// The broker builds it at start; the next broker run parses it to remove a crashed run's rings, and
// the daemon's diagnostics parse it to name the current rings. The parser is deliberately the same
// small scanner on both sides rather than a JSON library, so both agree on what a line means.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kNVActiveSchema = 1;
inline constexpr size_t kNVActiveTextMax = 512;  // parse input must be shorter than this
inline constexpr const char* kNVRunDirPath = "/private/var/run/nuvro";
inline constexpr const char* kNVActiveFilePath = "/private/var/run/nuvro/active.json";
inline constexpr const char* kNVActiveTempPath = "/private/var/run/nuvro/active.json.tmp";

// Any thread. Prints the record with schema 1 into buffer (bounded by size). Returns the number of
// characters printed, newline included and NUL excluded, or -1 when a pointer is null or the line
// does not fit with its NUL.
int nv_active_json_build(char* buffer, size_t size, uint32_t ring_abi, const char* cap_shm,
                         const char* out_shm);

// Any thread. Reads length bytes of text (an embedded NUL ends it early). 0 when "schema" reads 1
// and both names are present, non-empty and shorter than their destinations. -1 otherwise, or when
// a pointer is null or length is kNVActiveTextMax or more. Each member is found by the first
// occurrence of its quoted key and colon anywhere in the text; numbers may have leading blanks and
// a sign, names run to the next quote without escapes. Outputs written before a later step fails
// keep what was written; *ring_abi is stored whatever its value.
int nv_active_json_parse(const char* text, size_t length, uint32_t* ring_abi, char* cap_shm,
                         size_t cap_size, char* out_shm, size_t out_size);
