#include "model_choice.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Engine/ModelManager.h"

namespace nv::denoise {

namespace fs = std::filesystem;

namespace {

bool readText(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

}  // namespace

bool preflightManifestFile(const fs::path& manifest, const std::optional<fs::path>& modelRoot,
                           nv_model_preflight* out, std::string* error) {
  std::string text;
  if (!readText(manifest, &text)) {
    *error = "cannot read manifest " + manifest.string();
    return false;
  }
  nv_model_manifest parsed{};
  if (nv_model_manifest_parse(text.data(), text.size(), &parsed) != 0) {
    *error = "manifest " + manifest.string() + " is not a valid model manifest";
    return false;
  }
  std::vector<fs::path> roots;
  if (modelRoot) {
    roots.push_back(*modelRoot);
  } else {
    const fs::path dir = fs::absolute(manifest).parent_path();
    roots.push_back(dir.parent_path().parent_path() / "Models");
    roots.push_back(dir);
  }
  for (const fs::path& root : roots) {
    if (nv_model_preflight_manifest(root.c_str(), text.data(), text.size(), out) == 0) return true;
  }
  *error = "model file \"" + std::string(parsed.onnx_path) + "\" of manifest " + manifest.string() +
           " is missing or its checksum does not match (looked under";
  for (const fs::path& root : roots) *error += " " + root.string();
  *error += ")";
  return false;
}

bool preflightFromManager(const std::optional<std::string>& id, nv_model_preflight* out,
                          std::string* error) {
  nv::engine::ModelManager manager;
  const nv::engine::ModelStatus& status = manager.status();
  if (!id) {
    if (!manager.selectedManifest() || manager.selectedOnnxPath().empty()) {
      *error =
          "no usable model under " + status.manifestRoot + " (models in " + status.modelRoot + ")";
      return false;
    }
    std::memset(out, 0, sizeof(*out));
    out->manifest = *manager.selectedManifest();
    const std::string& path = manager.selectedOnnxPath();
    std::memcpy(out->onnx_realpath, path.c_str(),
                std::min(path.size(), sizeof(out->onnx_realpath) - 1));
    return true;
  }

  std::vector<fs::path> manifests;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(status.manifestRoot, ec)) {
    if (entry.path().extension() == ".json") manifests.push_back(entry.path());
  }
  std::sort(manifests.begin(), manifests.end());
  for (const fs::path& path : manifests) {
    std::string text;
    nv_model_preflight candidate{};
    if (!readText(path, &text)) continue;
    if (nv_model_preflight_manifest(status.modelRoot.c_str(), text.data(), text.size(),
                                    &candidate) != 0) {
      continue;
    }
    if (*id == candidate.manifest.id) {
      *out = candidate;
      return true;
    }
  }
  *error = "no usable model with id \"" + *id + "\" under " + status.manifestRoot;
  return false;
}

}  // namespace nv::denoise
