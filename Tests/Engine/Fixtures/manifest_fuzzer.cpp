// libFuzzer entry for the manifest reader. The preflight runs against a real, temporary model
// root holding one small file, so joining, resolving and hashing are exercised too.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "manifest_fuzz.h"

namespace {
std::string gRoot;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/nv-manifest-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 0;
  gRoot = pattern;
  if (FILE* f = std::fopen((gRoot + "/m.onnx").c_str(), "wb")) {
    std::fputs("model", f);
    std::fclose(f);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nv::test::fuzzManifestInput(data, size, gRoot.empty() ? nullptr : gRoot.c_str());
  return 0;
}
