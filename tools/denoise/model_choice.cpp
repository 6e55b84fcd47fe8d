/*
 * Fills a preflight record for the model to run, from a given manifest file or from the model
 * manager's folders. preflightManifestFile tries one or two model roots in turn;
 * preflightFromManager takes the manager's own selection or searches its manifests for an id. Both
 * return false with a message in error when nothing usable is found.
 */
#include "model_choice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Engine/ModelManager.h"
#include "Engine/file_digest.h"

namespace nv::denoise {

namespace fs = std::filesystem;

namespace {

// A manifest is read as the model manager reads it: a regular file below the manifest bound,
// opened without blocking.
bool readText(const fs::path& path, std::string* text) {
  return nv_read_regular_file(path.c_str(), kNvManifestMaxBytes - 1, text) == NV_FILE_OK;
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
  // Parsed here to reject a bad manifest early and to name its model file in the error; the
  // preflight below gets the raw text.
  if (nv_model_manifest_parse(text.data(), text.size(), &parsed) != 0) {
    *error = "manifest " + manifest.string() + " is not a valid model manifest";
    return false;
  }
  std::vector<fs::path> roots;
  if (modelRoot) {
    roots.push_back(*modelRoot);
  } else {
    // Made absolute first, since a bare file name has no parent folders to climb. For
    // /a/b/c/m.json the roots are /a/Models, then /a/b/c.
    const fs::path dir = fs::absolute(manifest).parent_path();
    roots.push_back(dir.parent_path().parent_path() / "Models");
    roots.push_back(dir);
  }
  // The most telling reason: a file found but refused says more than a root without it.
  std::string why;
  for (const fs::path& root : roots) {
    const char* reason = "";
    if (nv_model_preflight_manifest(root.c_str(), text.data(), text.size(), out, &reason) == 0) return true;
    const std::string text_reason = reason;
    // A not-found reason gives way to the next root's reason, while any other reason stays. The
    // two strings must match the preflight's wording exactly for this to work.
    if (why.empty() || why == "model file not found" || why == "model root not found") why = text_reason;
  }
  *error = "model file \"" + std::string(parsed.onnx_path) + "\" of manifest " + manifest.string() +
           " is refused: " + why + " (looked under";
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
    // Cleared before the copies, so the path, cut to at most one byte less than its array, still
    // ends in a zero.
    std::memset(out, 0, sizeof(*out));
    out->manifest = *manager.selectedManifest();
    const std::string& path = manager.selectedOnnxPath();
    std::memcpy(out->onnx_realpath, path.c_str(),
                std::min(path.size(), sizeof(out->onnx_realpath) - 1));
    return true;
  }

  // A manifest that cannot be read or is refused is skipped, so it does not hide a usable one. If
  // two share the id, the first in manifestNames order wins, and out is written only on a match.
  for (const std::string& name : nv::engine::manifestNames(status.manifestRoot)) {
    const fs::path path = fs::path(status.manifestRoot) / name;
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
