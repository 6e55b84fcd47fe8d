// Writes the decoder fuzz seeds into a folder (used by tools/fuzz/run-xpc-fuzz.sh).
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const auto& seed : nv::test::xpcFuzzSeeds()) {
    std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}
