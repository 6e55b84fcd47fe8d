/*
 * Builds small ONNX models, writes them with matching manifests into a temporary folder, and hands
 * tests the paths and text to parse or load them. Each model starts as a consistent graph that
 * passes a spectrum and a state through; the chosen variant then replaces nodes, shapes or
 * metadata. Adding a model follows a fixed order: the model file is written first, then hashed,
 * and the hash goes into the manifest text. The folder removes everything when it is destroyed, so
 * the returned paths are usable only while it lives.
 */
#include "test_models.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "Engine/file_digest.h"
#include "Engine/hop_processing.h"

namespace nv::test {
namespace fs = std::filesystem;
using nv::onnx::DataType;
using nv::onnx::Dim;
using nv::onnx::Model;
using nv::onnx::Node;
using nv::onnx::ValueInfo;

namespace {

constexpr uint32_t kOtherBins = 96;  // 161 + 96 = 257, the wrong-model case of a 161-bin manifest

// The flag is true for the variants that keep the declared shapes and metadata consistent and
// false for those that alter them. The array size must follow the list: too many entries do not
// compile, while too few leave value-initialised entries at the end.
constexpr std::array<VariantInfo, 35> kVariants = {{
    {ModelVariant::Identity, "Identity", true},
    {ModelVariant::DelayedIdentity, "DelayedIdentity", true},
    {ModelVariant::RecurrentGain, "RecurrentGain", true},
    {ModelVariant::Zero, "Zero", true},
    {ModelVariant::NaN, "NaN", true},
    {ModelVariant::FailsAfterFirstFrame, "FailsAfterFirstFrame", true},
    {ModelVariant::StateOverflows, "StateOverflows", true},
    {ModelVariant::ThreeInputs, "ThreeInputs", false},
    {ModelVariant::ThreeOutputs, "ThreeOutputs", false},
    {ModelVariant::OneInputOneOutput, "OneInputOneOutput", false},
    {ModelVariant::SpectrumBinsOther, "SpectrumBinsOther", false},
    {ModelVariant::OutputBinsOther, "OutputBinsOther", false},
    {ModelVariant::SpectrumRank3, "SpectrumRank3", false},
    {ModelVariant::SpectrumLastDim3, "SpectrumLastDim3", false},
    {ModelVariant::SpectrumInt32, "SpectrumInt32", false},
    {ModelVariant::SymbolicSpectrumBins, "SymbolicSpectrumBins", false},
    {ModelVariant::SymbolicState, "SymbolicState", false},
    {ModelVariant::StateRank2, "StateRank2", false},
    {ModelVariant::StateOutputLonger, "StateOutputLonger", false},
    {ModelVariant::MissingStateSize, "MissingStateSize", false},
    {ModelVariant::MissingErbNormStateSize, "MissingErbNormStateSize", false},
    {ModelVariant::MissingSpecNormStateSize, "MissingSpecNormStateSize", false},
    {ModelVariant::MissingErbNormInit, "MissingErbNormInit", false},
    {ModelVariant::MissingSpecNormInit, "MissingSpecNormInit", false},
    {ModelVariant::StateSizeDiffers, "StateSizeDiffers", false},
    {ModelVariant::StateSizeNotNumber, "StateSizeNotNumber", false},
    {ModelVariant::StateSizeEmpty, "StateSizeEmpty", false},
    {ModelVariant::StateSizeTooLarge, "StateSizeTooLarge", false},
    {ModelVariant::ErbSizeAboveState, "ErbSizeAboveState", false},
    {ModelVariant::SpecSizeAboveRest, "SpecSizeAboveRest", false},
    {ModelVariant::ErbInitOneShort, "ErbInitOneShort", false},
    {ModelVariant::ErbInitOneLong, "ErbInitOneLong", false},
    {ModelVariant::ErbInitTrailingComma, "ErbInitTrailingComma", false},
    {ModelVariant::SpecInitNotFloat, "SpecInitNotFloat", false},
    {ModelVariant::SpecInitOverflow, "SpecInitOverflow", false},
}};

ValueInfo tensor(std::string name, std::vector<int64_t> dims, DataType type = DataType::Float) {
  ValueInfo v;
  v.name = std::move(name);
  v.type = type;
  // A fixed dimension has a number and an empty name; the symbolic variants below use -1 with a
  // name.
  for (int64_t d : dims) v.shape.push_back(Dim{d, {}});
  return v;
}

ValueInfo spectrum(std::string name, int64_t bins) { return tensor(std::move(name), {1, 1, bins, 2}); }

std::string floatCsv(const std::vector<float>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    char buf[32];
    // Nine significant digits are enough for a float to read back as the same value, and the
    // longest such text fits the buffer easily. An empty list gives an empty string.
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(values[i]));
    if (i > 0) out += ',';
    out += buf;
  }
  return out;
}

// Replaces the value in place when the key exists and appends it otherwise, so a variant can
// override a default without creating a duplicate key.
void setMeta(Model& m, const std::string& key, std::string value) {
  for (auto& kv : m.metadata) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  m.metadata.emplace_back(key, std::move(value));
}

void dropMeta(Model& m, const std::string& key) {
  std::erase_if(m.metadata, [&](const auto& kv) { return kv.first == key; });
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The span points at a static table, so it stays valid for the whole run.
std::span<const VariantInfo> allVariants() { return kVariants; }

const VariantInfo& variantInfo(ModelVariant variant) {
  for (const VariantInfo& v : kVariants) {
    if (v.variant == variant) return v;
  }
  throw std::invalid_argument("unknown model variant");
}

Model makeModel(ModelVariant variant, uint32_t bins, const StateLayout& layout) {
  const int64_t b = bins;
  // The delayed identity keeps four interleaved spectra after the layout's own state.
  constexpr int64_t kLag = kNvDpdfnetLookahead;
  // Length of one flattened spectrum, two values per bin: 322 for 161 bins.
  const int64_t line = 2 * b;
  // With 161 bins and a layout of 10 values, the delayed identity gets 10 + 4 * 322 = 1298 state
  // values; the other variants get 10.
  const int64_t s = layout.stateLen + (variant == ModelVariant::DelayedIdentity ? kLag * line : 0);
  // The declared sizes come from the init lists themselves, so the default metadata agrees with
  // them until a variant changes one side.
  const auto e = static_cast<uint32_t>(layout.erbInit.size());
  const auto p = static_cast<uint32_t>(layout.specInit.size());

  Model m;
  m.graphName = std::string("fixture_") + variantInfo(variant).name;
  m.inputs = {spectrum("spec", b), tensor("state", {s})};
  m.outputs = {spectrum("spec_enhanced", b), tensor("state_next", {s})};
  // The order matters: node 0 produces the spectrum and node 1 the next state, and variants
  // replace them by index.
  m.nodes = {Node{"Identity", {"spec"}, {"spec_enhanced"}, {}, "spectrum"},
             Node{"Identity", {"state"}, {"state_next"}, {}, "carry"}};
  m.metadata = {{"state_size", std::to_string(s)},
                {"erb_norm_state_size", std::to_string(e)},
                {"spec_norm_state_size", std::to_string(p)},
                {"erb_norm_init", floatCsv(layout.erbInit)},
                {"spec_norm_init", floatCsv(layout.specInit)}};

  // Swaps only the node that makes the spectrum; the state is still carried unchanged.
  auto replaceSpectrumNode = [&](Node node) { m.nodes[0] = std::move(node); };

  switch (variant) {
    case ModelVariant::Identity:
      break;
    case ModelVariant::DelayedIdentity: {
      const int64_t own = layout.stateLen;
      // Slice takes its bounds as one-element tensors, not attributes, so each cut position is an
      // initializer.
      m.initializers = {nv::onnx::int64Tensor("zero_at", {1}, {0}), nv::onnx::int64Tensor("own", {1}, {own}),
                        nv::onnx::int64Tensor("second", {1}, {own + line}), nv::onnx::int64Tensor("end", {1}, {s}),
                        nv::onnx::int64Tensor("flat", {1}, {line}), nv::onnx::int64Tensor("shaped", {4}, {1, 1, b, 2})};
      // The state holds the layout's own part, then four spectra from oldest to newest. The oldest
      // becomes the output, the other three move down one place and the current input goes last.
      // With 10 own values and 161 bins, [10, 332) is output, [332, 1298) is kept, and 10 + 966 +
      // 322 gives 1298 again. An input thus comes out four frames later, and the first four
      // outputs are what the initial state held there.
      m.nodes = {Node{"Slice", {"state", "own", "second"}, {"oldest"}, {}, "oldest"},
                 Node{"Reshape", {"oldest", "shaped"}, {"spec_enhanced"}, {}, "spectrum"},
                 Node{"Slice", {"state", "zero_at", "own"}, {"kept"}, {}, "kept"},
                 Node{"Slice", {"state", "second", "end"}, {"newer"}, {}, "newer"},
                 Node{"Reshape", {"spec", "flat"}, {"spec_flat"}, {}, "spec_flat"},
                 Node{"Concat", {"kept", "newer", "spec_flat"}, {"state_next"}, {{.name = "axis", .i = 0}}, "carry"}};
      break;
    }
    case ModelVariant::RecurrentGain:
      m.initializers = {nv::onnx::int64Tensor("first", {1}, {0}), nv::onnx::int64Tensor("second", {1}, {1}),
                        nv::onnx::floatTensor("half", {}, {0.5f})};
      // The gain is state[0] as it was before this frame, and every state value becomes half of
      // itself plus 0.5. From 0 the gains run 0, 0.5, 0.75, 0.875 and approach 1, so the output
      // shows whether the state is really carried over or was reset.
      m.nodes = {Node{"Slice", {"state", "first", "second"}, {"gain"}, {}, "gain"},
                 Node{"Mul", {"spec", "gain"}, {"spec_enhanced"}, {}, "apply"},
                 Node{"Mul", {"state", "half"}, {"state_half"}, {}, "decay"},
                 Node{"Add", {"state_half", "half"}, {"state_next"}, {}, "rise"}};
      break;
    case ModelVariant::Zero:
      // The constant has no dimensions, so it broadcasts over the spectrum whatever the bin count.
      m.initializers = {nv::onnx::floatTensor("zero", {}, {0.0f})};
      replaceSpectrumNode(Node{"Mul", {"spec", "zero"}, {"spec_enhanced"}, {}, "zero"});
      break;
    case ModelVariant::NaN:
      m.initializers = {nv::onnx::floatTensor("nan", {}, {std::numeric_limits<float>::quiet_NaN()})};
      // Adding NaN makes every output value NaN while the state stays intact, so only the spectrum
      // is bad.
      replaceSpectrumNode(Node{"Add", {"spec", "nan"}, {"spec_enhanced"}, {}, "nan"});
      break;
    case ModelVariant::FailsAfterFirstFrame:
      // enhanced = noisy * table[state[2]] with a table of three ones: index 3 is out of range.
      m.initializers = {nv::onnx::int64Tensor("third", {1}, {2}), nv::onnx::int64Tensor("fourth", {1}, {3}),
                        nv::onnx::floatTensor("table", {3}, {1.0f, 1.0f, 1.0f}),
                        nv::onnx::floatTensor("one", {}, {1.0f})};
      // Gather needs integer indices, hence the Cast of the float state. The state rises by 1 per
      // frame: a state[2] that starts at 2 reads the last entry, and the next frame asks for index
      // 3, so the failure comes while running and not while loading.
      m.nodes = {Node{"Slice", {"state", "third", "fourth"}, {"index_f"}, {}, "index_f"},
                 Node{"Cast", {"index_f"}, {"index"}, {{.name = "to", .i = 7}}, "index"},
                 Node{"Gather", {"table", "index"}, {"gain"}, {{.name = "axis", .i = 0}}, "gain"},
                 Node{"Mul", {"spec", "gain"}, {"spec_enhanced"}, {}, "spectrum"},
                 Node{"Add", {"state", "one"}, {"state_next"}, {}, "carry"}};
      break;
    case ModelVariant::StateOverflows:
      m.initializers = {nv::onnx::int64Tensor("first", {1}, {0}), nv::onnx::int64Tensor("second", {1}, {1}),
                        nv::onnx::floatTensor("zero", {}, {0.0f}), nv::onnx::floatTensor("huge", {}, {1e30f})};
      // Zero times a finite s0 is 0 and leaves the spectrum as it is, but zero times infinity is
      // NaN. Starting from state[0] = 1, the state goes to 1e30 and then past the float range to
      // infinity, so two frames come out normal and the third is NaN. A state[0] of 0 would never
      // overflow.
      m.nodes = {Node{"Slice", {"state", "first", "second"}, {"s0"}, {}, "s0"},
                 Node{"Mul", {"s0", "zero"}, {"poison"}, {}, "poison"},
                 Node{"Mul", {"spec", "poison"}, {"spec_poison"}, {}, "spec_poison"},
                 Node{"Add", {"spec", "spec_poison"}, {"spec_enhanced"}, {}, "spectrum"},
                 Node{"Mul", {"state", "huge"}, {"state_next"}, {}, "carry"}};
      break;
    case ModelVariant::ThreeInputs:
      // No node reads the extra input; only the number of inputs changes.
      m.inputs.push_back(tensor("extra", {1}));
      break;
    case ModelVariant::ThreeOutputs:
      m.outputs.push_back(tensor("state_copy", {s}));
      // A graph output needs a node that produces it, so the copy gets its own.
      m.nodes.push_back(Node{"Identity", {"state"}, {"state_copy"}, {}, "copy"});
      break;
    case ModelVariant::OneInputOneOutput:
      // The state input, the state output and the node between them go together; leaving one
      // behind would refer to a name that no longer exists.
      m.inputs.pop_back();
      m.outputs.pop_back();
      m.nodes.pop_back();
      break;
    case ModelVariant::SpectrumBinsOther:
      // Input and output widen together because the Identity node cannot change a shape.
      m.inputs[0] = spectrum("spec", b + kOtherBins);
      m.outputs[0] = spectrum("spec_enhanced", b + kOtherBins);
      break;
    case ModelVariant::OutputBinsOther:
      m.outputs[0] = spectrum("spec_enhanced", b + kOtherBins);
      // The output can differ from the input only if it does not come from it, so a constant of
      // the wider shape feeds it. For 161 bins that is 257 * 2 = 514 ones.
      m.initializers = {nv::onnx::floatTensor("wide", {1, 1, b + kOtherBins, 2},
                                              std::vector<float>(static_cast<size_t>(b + kOtherBins) * 2, 1.0f))};
      replaceSpectrumNode(Node{"Identity", {"wide"}, {"spec_enhanced"}, {}, "spectrum"});
      break;
    case ModelVariant::SpectrumRank3:
      m.inputs[0] = tensor("spec", {1, b, 2});
      m.outputs[0] = tensor("spec_enhanced", {1, b, 2});
      break;
    case ModelVariant::SpectrumLastDim3:
      m.inputs[0] = tensor("spec", {1, 1, b, 3});
      m.outputs[0] = tensor("spec_enhanced", {1, 1, b, 3});
      break;
    case ModelVariant::SpectrumInt32:
      m.inputs[0] = tensor("spec", {1, 1, b, 2}, DataType::Int32);
      // The output is still declared as float, so the integer input has to be converted; Identity
      // would keep its type.
      replaceSpectrumNode(Node{"Cast", {"spec"}, {"spec_enhanced"}, {{.name = "to", .i = 1}}, "spectrum"});
      break;
    case ModelVariant::SymbolicSpectrumBins:
      m.inputs[0].shape[2] = Dim{-1, "bins"};
      m.outputs[0].shape[2] = Dim{-1, "bins"};
      break;
    case ModelVariant::SymbolicState:
      m.inputs[1].shape[0] = Dim{-1, "S"};
      m.outputs[1].shape[0] = Dim{-1, "S"};
      break;
    case ModelVariant::StateRank2:
      m.inputs[1] = tensor("state", {1, s});
      m.outputs[1] = tensor("state_next", {1, s});
      break;
    case ModelVariant::StateOutputLonger:
      // The declared output grows by one value, and the Concat really produces that value, so the
      // graph agrees with itself and only the state's input and output lengths differ.
      m.outputs[1] = tensor("state_next", {s + 1});
      m.initializers = {nv::onnx::floatTensor("tail", {1}, {0.0f})};
      m.nodes[1] = Node{"Concat", {"state", "tail"}, {"state_next"}, {{.name = "axis", .i = 0}}, "carry"};
      break;
    case ModelVariant::MissingStateSize:
      dropMeta(m, "state_size");
      break;
    case ModelVariant::MissingErbNormStateSize:
      dropMeta(m, "erb_norm_state_size");
      break;
    case ModelVariant::MissingSpecNormStateSize:
      dropMeta(m, "spec_norm_state_size");
      break;
    case ModelVariant::MissingErbNormInit:
      dropMeta(m, "erb_norm_init");
      break;
    case ModelVariant::MissingSpecNormInit:
      dropMeta(m, "spec_norm_init");
      break;
    case ModelVariant::StateSizeDiffers:
      // The tensors keep length s; only the metadata claims one more.
      setMeta(m, "state_size", std::to_string(s + 1));
      break;
    case ModelVariant::StateSizeNotNumber:
      // Begins with the right number, so a reader that stops at the first non-digit would accept
      // it.
      setMeta(m, "state_size", std::to_string(s) + "x");
      break;
    case ModelVariant::StateSizeEmpty:
      setMeta(m, "state_size", "");
      break;
    case ModelVariant::StateSizeTooLarge:
      // This is 2^32, one more than a uint32_t holds; cut to 32 bits it would become 0.
      setMeta(m, "state_size", "4294967296");
      break;
    case ModelVariant::ErbSizeAboveState:
      // One more than the whole state can hold.
      setMeta(m, "erb_norm_state_size", std::to_string(s + 1));
      break;
    case ModelVariant::SpecSizeAboveRest:
      // The first part takes e values and leaves s - e, so this is one too many: with s = 10 and e
      // = 3 it declares 8 where 7 remain. It is still below s when e is above 1, so a check
      // against the whole state alone would miss it.
      setMeta(m, "spec_norm_state_size", std::to_string(s - e + 1));
      break;
    case ModelVariant::ErbInitOneShort: {
      std::vector<float> shorter(layout.erbInit.begin(), layout.erbInit.end());
      // The declared size stays e, so the list no longer matches it. An empty list has nothing to
      // remove and stays as it was.
      if (!shorter.empty()) shorter.pop_back();
      setMeta(m, "erb_norm_init", floatCsv(shorter));
      break;
    }
    case ModelVariant::ErbInitOneLong: {
      std::vector<float> longer = layout.erbInit;
      longer.push_back(1.0f);
      setMeta(m, "erb_norm_init", floatCsv(longer));
      break;
    }
    case ModelVariant::ErbInitTrailingComma:
      setMeta(m, "erb_norm_init", floatCsv(layout.erbInit) + ",");
      break;
    case ModelVariant::SpecInitNotFloat: {
      std::string values = "loud";
      // Zeros fill the list up to p entries, so the count is right and only the first value is
      // bad: p = 3 gives "loud,0,0".
      for (uint32_t i = 1; i < p; ++i) values += ",0";
      setMeta(m, "spec_norm_init", values);
      break;
    }
    case ModelVariant::SpecInitOverflow: {
      // Well-formed as a number but beyond the range of both float and double.
      std::string values = "1e999";
      for (uint32_t i = 1; i < p; ++i) values += ",0";
      setMeta(m, "spec_norm_init", values);
      break;
    }
  }
  return m;
}

// Bins are half the transform size plus one, so 161 belongs to 320. Any other count gets the 48
// kHz geometry, which fits 481 bins; a model with yet another count will not match its manifest.
ManifestFields geometryFor(uint32_t bins, ManifestFields fields) {
  if (bins == 161) {
    fields.sampleRateHz = 16000;
    fields.nFft = 320;
    fields.hop = 160;
  } else {
    fields.sampleRateHz = 48000;
    fields.nFft = 960;
    fields.hop = 480;
  }
  return fields;
}

std::string manifestText(const ManifestFields& f) {
  std::string t = "{\n";
  // Values go in without escaping, so they must not contain quotes or backslashes unless broken
  // JSON is wanted. Both helpers end with a comma, so the last field has to be written without
  // them.
  auto str = [&](const char* key, const std::string& v) { t += std::string("  \"") + key + "\": \"" + v + "\",\n"; };
  auto num = [&](const char* key, uint32_t v) { t += std::string("  \"") + key + "\": " + std::to_string(v) + ",\n"; };
  num("schema_version", f.schemaVersion);
  str("id", f.id);
  str("display_name", f.displayName);
  str("tier", f.tier);
  str("runtime", f.runtime);
  str("execution_provider", f.executionProvider);
  str("window", f.window);
  str("onnx_path", f.onnxPath);
  str("checksum_sha256", f.checksum);
  num("sample_rate_hz", f.sampleRateHz);
  num("channels", f.channels);
  num("n_fft", f.nFft);
  num("hop", f.hop);
  if (f.withTensorSpecs) {
    const std::string shape = "{\"shape\": [1, 1, " + std::to_string(f.nFft / 2 + 1) + ", 2]}";
    t += "  \"input_0_spec\": " + shape + ",\n";
    t += "  \"output_0_spec\": " + shape + ",\n";
  }
  t += "  \"lookahead_frames\": " + std::to_string(f.lookaheadFrames) + "\n}\n";
  return t;
}

std::string fileSha256(const fs::path& path) {
  // Room for 64 hex digits and the terminator. A failure gives an empty string.
  char hex[65];
  if (nv_sha256_file_hex(path.c_str(), hex) != 0) return {};
  return hex;
}

nv_model_manifest FixtureFiles::manifest() const {
  nv_model_manifest m{};
  // A failed expectation is recorded but does not stop the test, so the caller still gets a
  // struct, which started out zeroed.
  EXPECT_EQ(nv_model_manifest_parse(manifestText.data(), manifestText.size(), &m), 0)
      << "fixture manifest does not parse:\n" << manifestText;
  return m;
}

nv_inference* FixtureFiles::load() const {
  // The manifest is a local, so the pointer passed on is valid only until this function returns.
  const nv_model_manifest m = manifest();
  return nv_inference_load(&m, modelPath.c_str());
}

ModelFolder::ModelFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset. mkdtemp replaces the X characters in this
  // string, which afterwards holds the real folder name.
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/nv-models-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(manifestRoot());
  fs::create_directories(modelRoot());
}

ModelFolder::~ModelFolder() {
  std::error_code ec;
  // The error_code form reports failures without throwing, which matters in a destructor.
  fs::remove_all(root_, ec);
}

FixtureFiles ModelFolder::add(ModelVariant variant, uint32_t bins, std::string id, const StateLayout& layout) {
  ManifestFields fields = geometryFor(bins);
  // Without a given id, Identity with 161 bins becomes "identity-161", so variants and bin counts
  // do not overwrite each other's files in one folder.
  fields.id = id.empty() ? lower(variantInfo(variant).name) + "-" + std::to_string(bins) : std::move(id);
  fields.displayName = std::string("Fixture ") + variantInfo(variant).name;
  // The manifest has to declare the same delay that the graph's state produces.
  if (variant == ModelVariant::DelayedIdentity) fields.lookaheadFrames = kNvDpdfnetLookahead;
  return add(makeModel(variant, bins, layout), std::move(fields), bins);
}

FixtureFiles ModelFolder::add(const Model& model, ManifestFields fields, uint32_t bins) {
  if (fields.onnxPath.empty()) fields.onnxPath = fields.id + ".onnx";
  FixtureFiles files;
  files.id = fields.id;
  files.bins = bins;
  files.modelRoot = modelRoot();
  files.modelPath = modelRoot() / fields.onnxPath;
  // The model path may contain subfolders, which must exist before the file is written.
  fs::create_directories(files.modelPath.parent_path());
  if (!nv::onnx::writeFile(model, files.modelPath)) throw std::runtime_error("cannot write " + files.modelPath.string());
  files.sha256 = fileSha256(files.modelPath);
  // A checksum set by the caller is kept, which lets a test declare a wrong one, while
  // files.sha256 holds the hash of the file as written.
  if (fields.checksum.empty()) fields.checksum = files.sha256;
  files.manifestText = manifestText(fields);
  files.manifestPath = manifestRoot() / (fields.id + ".json");
  // The temporary stream closes at the end of this statement, so the manifest is on disk before
  // the function returns.
  std::ofstream(files.manifestPath, std::ios::binary) << files.manifestText;
  return files;
}

}  // namespace nv::test
