// Proves the ONNX Runtime install: a model written at test time loads through API version 26 of
// the installed library and computes what its graph says, metadata included.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "OnnxWriter/onnx_writer.h"
#include "temp_sysroot.h"

namespace {

using namespace nv::onnx;

// GetApi returns null when the library does not know the requested version, so the first test
// checks this pointer before calling through it.
const OrtApi* api() { return OrtGetApiBase()->GetApi(26); }

// Fails the test with ONNX Runtime's message when a call returns a status.
#define ORT_OK(expr)                                               \
  do {                                                             \
    OrtStatus* _s = (expr);                                        \
    if (_s != nullptr) {                                           \
      std::string _m = api()->GetErrorMessage(_s);                 \
      api()->ReleaseStatus(_s);                                    \
      FAIL() << #expr << ": " << _m;                               \
    }                                                              \
  } while (0)

// y = x * scale + state;  state_out = y
Model scaleAndAccumulate(float scale) {
  // scale has no dimensions, so it multiplies each element of x, and state of shape {4} broadcasts
  // against {1, 4} in the Add.
  Model m;
  m.inputs = {floatInput("x", {1, 4}), floatInput("state", {4})};
  m.outputs = {floatInput("y", {1, 4}), floatInput("state_out", {4})};
  m.initializers = {floatTensor("scale", {}, {scale})};
  // Nodes refer to values by name. The Reshape drops the leading 1 from y, giving state_out the
  // shape of the state input, so that one run's output could be fed to the next.
  m.nodes = {{"Mul", {"x", "scale"}, {"scaled"}, {}, "mul"},
             {"Add", {"scaled", "state"}, {"y"}, {}, "add"},
             {"Reshape", {"y", "flat_shape"}, {"state_out"}, {}, "flatten"}};
  m.initializers.push_back(int64Tensor("flat_shape", {1}, {4}));
  m.metadata = {{"sample_rate", "48000"}, {"purpose", "recipe check"}};
  return m;
}

// The fixture's temporary folder holds the model file, which is deleted with it.
class OnnxRuntimeRecipe : public nv::test::SysRootTest {};

TEST_F(OnnxRuntimeRecipe, ApiVersion26LoadsAndRunsAModelMadeAtTestTime) {
  ASSERT_NE(api(), nullptr) << "the installed library does not offer API version 26";

  auto path = sys.base() / "scale.onnx";
  ASSERT_TRUE(writeFile(scaleAndAccumulate(2.5f), path));

  OrtEnv* env = nullptr;
  ORT_OK(api()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "recipe", &env));
  // The owners release on early exits too, since a failing ORT_OK returns from the test body. They
  // are destroyed in reverse order: session, options, then environment.
  std::unique_ptr<OrtEnv, void (*)(OrtEnv*)> envOwner(env, [](OrtEnv* e) { api()->ReleaseEnv(e); });
  OrtSessionOptions* opts = nullptr;
  ORT_OK(api()->CreateSessionOptions(&opts));
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> optsOwner(
      opts, [](OrtSessionOptions* o) { api()->ReleaseSessionOptions(o); });
  // One thread in each pool keeps the work on the calling thread.
  ORT_OK(api()->SetIntraOpNumThreads(opts, 1));
  ORT_OK(api()->SetInterOpNumThreads(opts, 1));
  OrtSession* session = nullptr;
  ORT_OK(api()->CreateSession(env, path.c_str(), opts, &session));
  std::unique_ptr<OrtSession, void (*)(OrtSession*)> sessionOwner(
      session, [](OrtSession* s) { api()->ReleaseSession(s); });

  OrtAllocator* alloc = nullptr;
  ORT_OK(api()->GetAllocatorWithDefaultOptions(&alloc));
  OrtModelMetadata* meta = nullptr;
  ORT_OK(api()->SessionGetModelMetadata(session, &meta));
  char* rate = nullptr;
  // A missing key gives a null value and no error status, hence the separate check. The string
  // comes from alloc and must be freed through the same allocator.
  ORT_OK(api()->ModelMetadataLookupCustomMetadataMap(meta, alloc, "sample_rate", &rate));
  ASSERT_NE(rate, nullptr);
  EXPECT_STREQ(rate, "48000");
  ORT_OK(api()->AllocatorFree(alloc, rate));
  api()->ReleaseModelMetadata(meta);

  OrtMemoryInfo* mem = nullptr;
  ORT_OK(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
  std::array<float, 4> x{1, -2, 0.5f, 4};
  std::array<float, 4> state{10, 20, 30, 40};
  std::array<int64_t, 2> xShape{1, 4};
  std::array<int64_t, 1> sShape{4};
  OrtValue* inputs[2] = {nullptr, nullptr};
  // The tensor wraps the array without copying it, so x and state must outlive the input values.
  // The size is in bytes, 16 here for four floats, and the 2 is the number of dimensions.
  ORT_OK(api()->CreateTensorWithDataAsOrtValue(mem, x.data(), sizeof x, xShape.data(), 2,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
  ORT_OK(api()->CreateTensorWithDataAsOrtValue(mem, state.data(), sizeof state, sShape.data(), 1,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
  const char* inNames[] = {"x", "state"};
  const char* outNames[] = {"y", "state_out"};
  // Null entries make Run allocate the outputs, which the test then has to release.
  OrtValue* outputs[2] = {nullptr, nullptr};
  ORT_OK(api()->Run(session, nullptr, inNames, inputs, 2, outNames, 2, outputs));

  float* y = nullptr;
  float* next = nullptr;
  // The pointers lead into the output values' own memory and hold only until those are released
  // below.
  ORT_OK(api()->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&y)));
  ORT_OK(api()->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&next)));
  for (size_t k = 0; k < 4; ++k) {
    // For the inputs above, y is 12.5, 15, 31.25 and 50. The second element, for example, is -2 *
    // 2.5 + 20 = 15.
    EXPECT_FLOAT_EQ(y[k], x[k] * 2.5f + state[k]) << k;
    EXPECT_FLOAT_EQ(next[k], y[k]) << k;
  }
  for (OrtValue* v : inputs) api()->ReleaseValue(v);
  for (OrtValue* v : outputs) api()->ReleaseValue(v);
  api()->ReleaseMemoryInfo(mem);
}

// Half of a valid serialized model must give an error status and no session. The bytes are loaded
// straight from memory, with no file involved.
TEST_F(OnnxRuntimeRecipe, ATruncatedModelIsRefusedWithAnError) {
  std::string bytes = serialize(scaleAndAccumulate(1.0f));
  bytes.resize(bytes.size() / 2);
  OrtEnv* env = nullptr;
  // At the fatal level the expected load error stays out of the test's log.
  ORT_OK(api()->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "recipe", &env));
  OrtSessionOptions* opts = nullptr;
  ORT_OK(api()->CreateSessionOptions(&opts));
  OrtSession* session = nullptr;
  // Not wrapped in ORT_OK, because here a returned status is the wanted result and a null one the
  // failure.
  OrtStatus* st = api()->CreateSessionFromArray(env, bytes.data(), bytes.size(), opts, &session);
  EXPECT_NE(st, nullptr);
  EXPECT_EQ(session, nullptr);
  // The caller owns a returned status, so the test releases it once it has been checked.
  if (st != nullptr) api()->ReleaseStatus(st);
  api()->ReleaseSessionOptions(opts);
  api()->ReleaseEnv(env);
}

}  // namespace
