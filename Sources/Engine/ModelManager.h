// The daemon's owner of models: finds the manifest and model roots, preflights every manifest
// there, selects the usable manifest whose file name sorts first, loads it into an inference
// engine and publishes what it found as a ModelStatus.
//
// Roots, first rule that applies:
//   1. NUVRO_MANIFEST_ROOT and NUVRO_MODEL_ROOT both in the environment (even empty): those.
//   2. A bundle resources directory R with something at R/Manifests/DPDFNet: that, and R/Models.
//   3. <cwd>/Resources/Manifests/DPDFNet, and <cwd>/Resources/ModelAssets when it exists,
//      otherwise <cwd>/Resources/Models.
// The main bundle's resources directory is <executable dir>/../Resources (the executable in
// Nuvro.app/Contents/MacOS, resources in Contents/Resources). A program outside a bundle (a
// build-tree tool or test) has none and is given its roots explicitly (the environment).
//
// Not thread-safe: created and used on the daemon controller's serial queue only. It logs nothing;
// status().refusals says which manifest or model file was refused and why, for its owner to log.
// Manifests are read as regular files of less than 4 KiB, opened without blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Engine/inference.h"
#include "Engine/model_manifest.h"

namespace nv::engine {

struct ModelStatus {
  std::string manifestRoot;
  std::string modelRoot;
  int64_t discovered = 0;  // names ending in ".json" in the manifest root at the last reload
  int64_t usable = 0;      // of those, passed the preflight
  int64_t rejected = 0;    // unreadable, not UTF-8, or refused; discovered = usable + rejected
  std::string selectedID;
  uint32_t selectedSampleRateHz = 0;
  uint32_t selectedNFFT = 0;
  uint32_t selectedSpecBins = 0;
  uint32_t selectedHopSamples = 0;
  uint32_t selectedLookaheadFrames = 0;
  std::string selectedWindow;
  std::string backendState = "unloaded";  // "unloaded", "backend_unavailable" or "ready"
  bool inferenceReady = false;
  // Why each refused manifest or model was refused at the last reload: "<file>: <reason>".
  std::vector<std::string> refusals;

  bool operator==(const ModelStatus&) const = default;
};

// Where an application's packaged resources are. Empty resourcesPath: the bundle has none.
struct Bundle {
  std::optional<std::filesystem::path> resourcesPath;

  // The running program's bundle: <dir of /proc/self/exe>/../Resources when that folder exists,
  // otherwise none. Never a folder compiled in: an installed program uses its bundle only.
  static Bundle main();
};

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment processEnvironment();

// The current directory; empty when it cannot be read (for example, removed). Never throws.
std::string currentDirectory();

// The names ending in ".json" in a manifest root, sorted; what could be listed when the listing
// fails part way, nothing when the root cannot be opened. Never throws.
std::vector<std::string> manifestNames(const std::string& root);

class ModelManager {
 public:
  // Resolves the roots (fixed for the manager's life) and runs reload().
  ModelManager(const Environment& environment = processEnvironment(),
               const Bundle& bundle = Bundle::main(),
               const std::string& cwd = currentDirectory());
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // Unloads the engine, rediscovers and preflights every manifest (re-hashing every model file),
  // selects the first usable one by file name, loads and warms it up. Blocks while it hashes
  // and builds the runtime session; never fails, the outcome is in status().
  void reload();

  // Returns the loaded engine's recurrent state to its initial value; nothing without an engine.
  // Never while the engine is processing a frame on another thread.
  void resetInferenceState();

  const ModelStatus& status() const { return status_; }
  // The loaded engine (owned by the manager, replaced at every reload), or nullptr.
  nv_inference* inferenceEngine() const { return inferenceEngine_; }
  const std::optional<nv_model_manifest>& selectedManifest() const { return selectedManifest_; }
  // Canonical absolute path of the selected model file; empty when none.
  const std::string& selectedOnnxPath() const { return selectedOnnxPath_; }

 private:
  static std::pair<std::string, std::string> resolveRoots(const Environment& environment,
                                                          const Bundle& bundle,
                                                          const std::string& cwd);
  template <size_t N>
  static std::string string(const char (&field)[N]);

  ModelStatus status_;
  nv_inference* inferenceEngine_ = nullptr;
  std::optional<nv_model_manifest> selectedManifest_;
  std::string selectedOnnxPath_;
};

}  // namespace nv::engine
