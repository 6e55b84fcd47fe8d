// How nuvro-denoise finds the model it runs: by manifest file, by model id among the model
// manager's manifests, or the manager's own selection. Blocking file I/O (hashes model files).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Engine/model_manifest.h"

namespace nv::denoise {

// A manifest file on its own: its model file is looked for under modelRoot when given, else
// under <manifest dir>/../../Models (the Resources layout Manifests/DPDFNet next to Models),
// else next to the manifest. false with a readable reason when none verifies.
bool preflightManifestFile(const std::filesystem::path& manifest,
                           const std::optional<std::filesystem::path>& modelRoot,
                           nv_model_preflight* out, std::string* error);

// Through the model manager's roots. With an id: the usable manifest whose "id" matches;
// without: the manager's own selection. false with a readable reason when there is none.
bool preflightFromManager(const std::optional<std::string>& id, nv_model_preflight* out,
                          std::string* error);

}  // namespace nv::denoise
