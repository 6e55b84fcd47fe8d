// One fuzz input for the manifest reader, shared by the libFuzzer target (clang builds) and the
// corpus test that runs in every build. Aborts when the reader breaks one of its promises.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nv::test {

// Parses data as a manifest and checks the outcome: a refusal leaves the output untouched; an
// acceptance yields NUL-terminated fields that satisfy every manifest rule. Also runs the
// preflight against model_root when it is not null. Returns which of the two accepted the input
// (kFuzzParsed, kFuzzPreflighted), so a corpus can show that it reaches both outcomes.
inline constexpr int kFuzzParsed = 1;
inline constexpr int kFuzzPreflighted = 2;
int fuzzManifestInput(const uint8_t* data, size_t size, const char* model_root);

}  // namespace nv::test
