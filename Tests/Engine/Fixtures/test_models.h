// Test models: small ONNX models in the engine's model contract, written at test time together
// with a manifest that carries their SHA-256, so tests run the real runtime on known behaviour.
//
//   ModelFolder folder;                                   // fresh temp dir, removed at the end
//   auto m = folder.add(nv::test::ModelVariant::Identity, 481);
//   nv_model_preflight pf; nv_model_preflight_manifest(folder.modelRoot().c_str(), ...);
//   // or: nv_inference* engine = m.load();
//
// Every variant exists for 161 and 481 bins (any bins count works). The behaviour variants meet
// the contract; every other variant breaks exactly one contract or metadata rule, and the engine
// must report it as backend_unavailable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Engine/inference.h"
#include "Engine/model_manifest.h"
#include "OnnxWriter/onnx_writer.h"

namespace nv::test {

enum class ModelVariant {
  // Behaviour (all load and run):
  Identity,       // enhanced = noisy, state passes through unchanged
  // enhanced = the noisy spectrum of four frames earlier (zeros before), through a line of four
  // spectra behind the layout's state: the model contract's output lag, and its manifest
  // declares that lookahead (4).
  DelayedIdentity,
  RecurrentGain,  // enhanced = noisy * state[0]; state' = 0.5 * state + 0.5 (gain 0.25, 0.625, ...)
  Zero,           // enhanced = 0
  NaN,            // enhanced = NaN everywhere
  // Runs once, then every run fails inside the runtime: enhanced = noisy * table[state[2]] with
  // a three-entry table, and every state value grows by 1 per frame (state[2] is 2 in the
  // default layout). Shows the failure path of a frame; a reset makes it run once more.
  FailsAfterFirstFrame,
  // enhanced = noisy + noisy * (state[0] * 0); state' = state * 1e30: the second frame's new
  // state overflows to infinity, and a model fed that state computes NaN.
  StateOverflows,

  // Broken tensor contract (the runtime loads them; the engine must refuse them):
  ThreeInputs,          // a third float input
  ThreeOutputs,         // a third output
  OneInputOneOutput,    // no state at all
  SpectrumBinsOther,    // spectrum input and output have bins + 96 (161 -> 257, 481 -> 577)
  OutputBinsOther,      // only the spectrum output has bins + 96
  SpectrumRank3,        // spectrum [1, bins, 2]
  SpectrumLastDim3,     // spectrum [1, 1, bins, 3]
  SpectrumInt32,        // spectrum input of element type int32
  SymbolicSpectrumBins, // spectrum [1, 1, "bins", 2]
  SymbolicState,        // state ["S"]
  StateRank2,           // state [1, S]
  StateOutputLonger,    // state out [S + 1]

  // Metadata defects (tensors fine):
  MissingStateSize,
  MissingErbNormStateSize,
  MissingSpecNormStateSize,
  MissingErbNormInit,
  MissingSpecNormInit,
  StateSizeDiffers,      // "state_size" is S + 1
  StateSizeNotNumber,    // "state_size" "8x"
  StateSizeEmpty,        // "state_size" ""
  StateSizeTooLarge,     // "state_size" "4294967296"
  ErbSizeAboveState,     // E = S + 1
  SpecSizeAboveRest,     // P = S - E + 1
  ErbInitOneShort,       // E - 1 values
  ErbInitOneLong,        // E + 1 values
  ErbInitTrailingComma,  // E values and a trailing comma
  SpecInitNotFloat,      // a word among the values
  SpecInitOverflow,      // 1e999 among the values
};

struct VariantInfo {
  ModelVariant variant;
  const char* name;  // a valid test-name fragment, e.g. "SymbolicState"
  bool loads;        // true: the engine must become ready
};

// Every variant, in declaration order.
std::span<const VariantInfo> allVariants();
const VariantInfo& variantInfo(ModelVariant variant);

// The recurrent state shape of a fixture model: S values, the first E from "erb_norm_init", the
// next P from "spec_norm_init", zeros after. Defaults give S = 8, E = 2, P = 3.
struct StateLayout {
  uint32_t stateLen = 8;
  std::vector<float> erbInit = {0.25f, -1.5f};
  std::vector<float> specInit = {2.0f, 0.125f, 3.0f};
};

// The ONNX description of a fixture model (bins and state from the arguments, variant applied).
nv::onnx::Model makeModel(ModelVariant variant, uint32_t bins, const StateLayout& layout = {});

// Fields of a manifest text; geometryFor() fills the three geometry numbers from bins
// (161 -> 16000/320/160, 481 -> 48000/960/480).
struct ManifestFields {
  std::string id = "fixture";
  std::string displayName = "Fixture model";
  std::string tier = "balanced";
  std::string runtime = "onnx";
  std::string executionProvider = "cpu";
  std::string window = "vorbis";
  std::string onnxPath;  // relative to the model root
  std::string checksum;  // 64 hex digits
  uint32_t sampleRateHz = 48000;
  uint32_t channels = 1;
  uint32_t nFft = 960;
  uint32_t hop = 480;
  uint32_t lookaheadFrames = 2;
  uint32_t schemaVersion = 1;
  bool withTensorSpecs = true;  // adds "input_0_spec"/"output_0_spec" with the matching shape
};
ManifestFields geometryFor(uint32_t bins, ManifestFields fields = {});

// The manifest JSON for the fields (one member per line, in a fixed order).
std::string manifestText(const ManifestFields& fields);

// The lower-case hex SHA-256 of a file; empty when it cannot be read.
std::string fileSha256(const std::filesystem::path& path);

// A model and manifest written by ModelFolder::add.
struct FixtureFiles {
  std::string id;
  std::filesystem::path manifestPath;  // <manifestRoot>/<id>.json
  std::filesystem::path modelPath;     // <modelRoot>/<onnxPath>
  std::filesystem::path modelRoot;
  std::string manifestText;
  std::string sha256;
  uint32_t bins = 0;

  // The parsed manifest (fails the test if it does not parse).
  nv_model_manifest manifest() const;
  // nv_inference_load on the parsed manifest and the model file; the caller unloads.
  nv_inference* load() const;
};

// A fresh temporary folder with Manifests/DPDFNet and Models below it; removed on destruction.
class ModelFolder {
 public:
  ModelFolder();
  ~ModelFolder();
  ModelFolder(const ModelFolder&) = delete;
  ModelFolder& operator=(const ModelFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path manifestRoot() const { return root_ / "Manifests" / "DPDFNet"; }
  std::filesystem::path modelRoot() const { return root_ / "Models"; }

  // Writes the variant's model as <modelRoot>/<id>.onnx and its manifest as
  // <manifestRoot>/<id>.json with the file's checksum. An empty id becomes
  // "<variant name>-<bins>" in lower case.
  FixtureFiles add(ModelVariant variant, uint32_t bins, std::string id = {},
                   const StateLayout& layout = {});
  // Same with caller-chosen manifest fields (checksum and onnxPath are filled in when empty;
  // the geometry is taken as given) and an explicit model description.
  FixtureFiles add(const nv::onnx::Model& model, ManifestFields fields, uint32_t bins);

 private:
  std::filesystem::path root_;
};

}  // namespace nv::test
