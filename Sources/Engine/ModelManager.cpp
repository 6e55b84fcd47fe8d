/*
 * Turns a folder of JSON manifests and a folder of model files into at most one loaded inference
 * engine, plus a ModelStatus that describes the outcome. The constructor settles the two roots,
 * and reload() then walks the sorted manifest names, reading, checking and preflighting each one
 * before loading the first that passed. File system queries here report through std::error_code,
 * so a missing folder gives an empty result and not an exception. reload() replaces the engine,
 * the selected manifest and the status, so a pointer taken from inferenceEngine() must not be used
 * after the next reload.
 */
#include "Engine/ModelManager.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <tuple>
#include <vector>

#include "Engine/file_digest.h"

extern char** environ;

namespace nv::engine {
namespace fs = std::filesystem;

namespace {

// Does not follow a final symbolic link, so a dangling link still counts as something. A missing
// path and one that cannot be examined both give false.
bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// Reads one sequence at a time: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, which is
// valid; C0 80 decodes to 0 and is refused as overlong. Empty text is valid.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up.
      return false;
    }
    // A sequence cut off by the end of the text is refused before the loop below could index past
    // it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond the Unicode range are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A manifest is small: read as a regular file without blocking, never more than the manifest
// bound, so a huge file or a FIFO in the manifest folder costs nothing.
const char* read_manifest(const fs::path& path, std::string* out) {
  const int code = nv_read_regular_file(path.c_str(), kNvManifestMaxBytes - 1, out);
  switch (code) {
    case NV_FILE_OK: return nullptr;
    case NV_FILE_TOO_LARGE: return "manifest is larger than 4 KiB";
    case NV_FILE_NOT_REGULAR: return "manifest is not a regular file";
    default: return "manifest cannot be read";
  }
}

}  // namespace

Bundle Bundle::main() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // The first parent_path drops the program name, the second its folder: /x/MacOS/prog gives
    // /x/Resources.
    const fs::path resources = exe.parent_path().parent_path() / "Resources";
    if (fs::is_directory(resources, ec)) return {resources};
  }
  return {};
}

std::vector<std::string> manifestNames(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // Every step of the listing reports errors through ec; a listing cut short by an error gives
  // the names read so far instead of an exception.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The size test keeps the subtraction from wrapping on names shorter than the suffix. The
    // comparison is case-sensitive, so "a.JSON" is left out.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes reload() choose the same manifest each time. The
  // order is by bytes, so "10.json" comes before "9.json".
  std::sort(names.begin(), names.end());
  return names;
}

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    // The split is at the first '=', so "A=b=c" gives the value "b=c". When a name occurs twice,
    // emplace keeps the first.
    env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

std::string currentDirectory() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

ModelManager::ModelManager(const Environment& environment, const Bundle& bundle, const std::string& cwd) {
  // Must come before reload(), which takes the roots from status_.
  std::tie(status_.manifestRoot, status_.modelRoot) = resolveRoots(environment, bundle, cwd);
  reload();
}

ModelManager::~ModelManager() { nv_inference_unload(inferenceEngine_); }

std::pair<std::string, std::string> ModelManager::resolveRoots(const Environment& environment,
                                                               const Bundle& bundle,
                                                               const std::string& cwd) {
  const auto manifest = environment.find("NUVRO_MANIFEST_ROOT");
  const auto model = environment.find("NUVRO_MODEL_ROOT");
  // One variable without the other is ignored, so the two roots always come from the same rule.
  if (manifest != environment.end() && model != environment.end()) {
    return {manifest->second, model->second};
  }
  if (bundle.resourcesPath) {
    const fs::path manifests = *bundle.resourcesPath / "Manifests" / "DPDFNet";
    if (anything_at(manifests)) return {manifests.string(), (*bundle.resourcesPath / "Models").string()};
  }
  const fs::path resources = fs::path(cwd) / "Resources";
  const fs::path assets = resources / "ModelAssets";
  return {(resources / "Manifests" / "DPDFNet").string(),
          (anything_at(assets) ? assets : resources / "Models").string()};
}

// Reads a fixed-size field that may be filled to its last byte without a terminator; strnlen stops
// at N in that case.
template <size_t N>
std::string ModelManager::string(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

void ModelManager::reload() {
  // The old engine goes before the new one is loaded, so this manager never holds two. Clearing
  // the pointer matters when no usable manifest is found below.
  if (inferenceEngine_ != nullptr) {
    nv_inference_unload(inferenceEngine_);
    inferenceEngine_ = nullptr;
  }
  // Only the roots carry over. The defaults of the other fields already describe the case where
  // nothing is selected.
  ModelStatus next;
  next.manifestRoot = status_.manifestRoot;
  next.modelRoot = status_.modelRoot;
  selectedManifest_.reset();
  selectedOnnxPath_.clear();

  const std::vector<std::string> names = manifestNames(status_.manifestRoot);
  std::optional<nv_model_preflight> selected;
  for (const std::string& name : names) {
    std::string text;
    nv_model_preflight preflight{};
    const fs::path path = fs::path(status_.manifestRoot) / name;
    // A null reason means the manifest has passed so far; each later check runs only while it is
    // still null.
    const char* why = read_manifest(path, &text);
    if (why == nullptr && !valid_utf8(text)) why = "manifest is not UTF-8";
    if (why == nullptr &&
        nv_model_preflight_manifest(status_.modelRoot.c_str(), text.data(), text.size(), &preflight, &why) == 0) {
      ++next.usable;
      // Later manifests are still preflighted, so the counts cover the whole folder: with one
      // refused and then two good ones, usable is 2, rejected is 1 and the second name is
      // selected.
      if (!selected) selected = preflight;
      continue;
    }
    ++next.rejected;
    next.refusals.push_back(path.string() + ": " + why);
  }
  next.discovered = static_cast<int64_t>(names.size());

  if (selected) {
    const nv_model_manifest& m = selected->manifest;
    inferenceEngine_ = nv_inference_load(&m, selected->onnx_realpath);
    // Without an engine, backendState stays "unloaded" and inferenceReady stays false, which adds
    // the refusal below.
    if (inferenceEngine_ != nullptr) {
      nv_inference_warmup(inferenceEngine_);
      next.backendState = nv_inference_state_name(static_cast<int>(nv_inference_get_state(inferenceEngine_)));
      next.inferenceReady = nv_inference_model_loaded(inferenceEngine_);
    }
    if (!next.inferenceReady) {
      next.refusals.push_back(std::string(selected->onnx_realpath) +
                              ": ONNX Runtime could not load it, or it does not meet the model contract");
    }
    // The selection is recorded even when loading failed, so a selected manifest does not prove
    // that an engine is ready; inferenceReady does.
    next.selectedID = string(m.id);
    next.selectedSampleRateHz = m.sample_rate_hz;
    next.selectedNFFT = m.n_fft;
    next.selectedSpecBins = m.spec_bins;
    next.selectedHopSamples = m.hop_samples;
    next.selectedLookaheadFrames = m.lookahead_frames;
    next.selectedWindow = string(m.stft_window);
    selectedManifest_ = m;
    selectedOnnxPath_ = string(selected->onnx_realpath);
  }
  status_ = next;
}

void ModelManager::resetInferenceState() {
  if (inferenceEngine_ != nullptr) nv_inference_reset_state(inferenceEngine_);
}

}  // namespace nv::engine
