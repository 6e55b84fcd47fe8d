// nuvro-modelgen: writes the built-in model and its manifest into a resources folder:
//   <out>/Models/nuvro-wiener-48k.onnx
//   <out>/Manifests/DPDFNet/nuvro-wiener-48k.json   (with the file's SHA-256)
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Engine/file_digest.h"
#include "wiener_model.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes the built-in noise-removal model and its manifest"};
  std::filesystem::path out;
  app.add_option("--out", out, "resources folder to write Models/ and Manifests/DPDFNet/ into")->required();
  CLI11_PARSE(app, argc, argv);

  namespace fs = std::filesystem;
  const fs::path modelPath = out / "Models" / nv::modelgen::kWienerFile;
  const fs::path manifestPath = out / "Manifests" / "DPDFNet" / (std::string(nv::modelgen::kWienerId) + ".json");
  // Errors from creating the folders are not checked here: a missing folder makes the writes below
  // fail, and those report it.
  std::error_code ec;
  fs::create_directories(modelPath.parent_path(), ec);
  fs::create_directories(manifestPath.parent_path(), ec);

  // The model comes first because the manifest carries the hash of the file as it stands on disk.
  if (!nv::onnx::writeFile(nv::modelgen::buildWienerModel(), modelPath)) {
    std::fprintf(stderr, "nuvro-modelgen: cannot write %s\n", modelPath.c_str());
    return 1;
  }
  // 64 hex digits and the terminating zero.
  char sha[65];
  if (nv_sha256_file_hex(modelPath.c_str(), sha) != 0) {
    std::fprintf(stderr, "nuvro-modelgen: cannot hash %s\n", modelPath.c_str());
    return 1;
  }
  // Written under a temporary name in the same folder and then renamed, so a reader never finds a
  // half-written manifest under the final name.
  const fs::path tmp = manifestPath.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << nv::modelgen::wienerManifest(sha);
    // Flushing brings out errors on buffered data, and the end of this scope closes the file
    // before the rename.
    if (!f.flush()) {
      std::fprintf(stderr, "nuvro-modelgen: cannot write %s\n", manifestPath.c_str());
      return 1;
    }
  }
  fs::rename(tmp, manifestPath, ec);
  if (ec) {
    std::fprintf(stderr, "nuvro-modelgen: cannot write %s\n", manifestPath.c_str());
    return 1;
  }
  return 0;
}
