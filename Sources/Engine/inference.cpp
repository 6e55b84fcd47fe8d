#include "Engine/inference.h"

#include <onnxruntime_c_api.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "Engine/file_digest.h"
#include "Engine/rt_heap.h"

namespace {

// The function-table version this engine is written against; newer runtimes still serve it.
constexpr uint32_t kOrtApiVersion = 26;
constexpr uint32_t kU32Max = 4294967295u;
// The recurrent state is allocated three times over at load; a model that declares more than
// this (16 MiB of floats per copy) is refused rather than allowed to exhaust memory.
constexpr int64_t kMaxStateLen = int64_t{1} << 22;

bool field_is(const char* field, size_t capacity, const char* word) {
  const size_t len = std::strlen(word);
  return len < capacity && std::strncmp(field, word, capacity) == 0;
}

bool supported_manifest(const nv_model_manifest* m) {
  return m != nullptr && field_is(m->runtime, sizeof m->runtime, "onnx") &&
         field_is(m->execution_provider, sizeof m->execution_provider, "cpu") &&
         field_is(m->stft_window, sizeof m->stft_window, "vorbis") &&
         m->spec_bins == m->n_fft / 2 + 1 && m->lookahead_frames >= 1 && m->lookahead_frames <= 8;
}

// Engines are zero-filled C allocations (released with free after their destructor), so that
// running out of memory yields NULL rather than an exception.
nv_inference* make_unavailable(const nv_model_manifest* manifest) {
  void* memory = std::calloc(1, sizeof(nv_inference));
  if (memory == nullptr) return nullptr;
  auto* engine = new (memory) nv_inference{};
  engine->manifest = *manifest;
  engine->state = NV_INFERENCE_BACKEND_UNAVAILABLE;
  return engine;
}

// A non-null status is a failure; it is released unread.
bool ok(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return true;
  api->ReleaseStatus(status);
  return false;
}

// One decimal number, nothing else, at most 2^32 - 1.
bool parse_u32_metadata(const char* text, uint32_t* out) {
  if (text == nullptr || text[0] == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > kU32Max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Exactly count floats separated by single commas; with count 0 only "" is accepted.
bool parse_float_csv(const char* text, uint32_t count, float* out) {
  if (text == nullptr) return false;
  const char* p = text;
  for (uint32_t i = 0; i < count; ++i) {
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(p, &end);
    if (errno != 0 || end == p) return false;
    out[i] = v;
    if (i + 1 < count) {
      if (*end != ',') return false;
      p = end + 1;
    } else {
      p = end;
    }
  }
  return *p == '\0';
}

// Reads the element type and fixed dimensions of one input or output; false on any failure,
// a non-float or non-tensor type, a rank outside 1..4 or a symbolic dimension.
bool read_tensor_shape(nv_inference* e, bool input, size_t index, size_t* rank, int64_t dims[4]) {
  const OrtApi* api = e->api;
  OrtTypeInfo* type = nullptr;
  OrtStatus* status = input ? api->SessionGetInputTypeInfo(e->session, index, &type)
                            : api->SessionGetOutputTypeInfo(e->session, index, &type);
  if (!ok(api, status)) return false;
  bool good = false;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (ok(api, api->CastTypeInfoToTensorInfo(type, &tensor)) && tensor != nullptr &&
      ok(api, api->GetTensorElementType(tensor, &element)) &&
      element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
      ok(api, api->GetDimensionsCount(tensor, rank)) && *rank >= 1 && *rank <= 4 &&
      ok(api, api->GetDimensions(tensor, dims, *rank))) {
    good = true;
    for (size_t i = 0; i < *rank; ++i) {
      if (dims[i] < 0) good = false;
    }
  }
  api->ReleaseTypeInfo(type);
  return good;
}

bool check_contract(nv_inference* e) {
  const OrtApi* api = e->api;
  size_t inputs = 0;
  size_t outputs = 0;
  if (!ok(api, api->SessionGetInputCount(e->session, &inputs)) ||
      !ok(api, api->SessionGetOutputCount(e->session, &outputs)) || inputs != 2 || outputs != 2) {
    return false;
  }
  const int64_t bins = e->manifest.spec_bins;
  for (bool input : {true, false}) {  // input 0, then output 0
    size_t rank = 0;
    int64_t d[4] = {};
    if (!read_tensor_shape(e, input, 0, &rank, d)) return false;
    if (rank != 4 || d[0] != 1 || d[1] != 1 || d[2] != bins || d[3] != 2) return false;
  }
  int64_t state_len = 0;
  for (bool input : {true, false}) {  // input 1, then output 1
    size_t rank = 0;
    int64_t d[4] = {};
    if (!read_tensor_shape(e, input, 1, &rank, d)) return false;
    if (rank != 1 || d[0] < 1 || d[0] > kMaxStateLen) return false;
    if (input) {
      state_len = d[0];
    } else if (d[0] != state_len) {
      return false;
    }
  }
  e->state_len = static_cast<uint32_t>(state_len);
  return true;
}

bool build_initial_state(nv_inference* e) {
  const OrtApi* api = e->api;
  OrtAllocator* allocator = nullptr;
  OrtModelMetadata* metadata = nullptr;
  if (!ok(api, api->GetAllocatorWithDefaultOptions(&allocator)) ||
      !ok(api, api->SessionGetModelMetadata(e->session, &metadata))) {
    return false;
  }
  static const char* const kKeys[5] = {"state_size", "erb_norm_state_size", "spec_norm_state_size",
                                       "erb_norm_init", "spec_norm_init"};
  char* values[5] = {};
  bool good = true;
  for (int i = 0; i < 5 && good; ++i) {
    good = ok(api, api->ModelMetadataLookupCustomMetadataMap(metadata, allocator, kKeys[i], &values[i])) &&
           values[i] != nullptr;
  }
  uint32_t s = 0;
  uint32_t erb = 0;
  uint32_t spec = 0;
  const uint32_t len = e->state_len;
  good = good && parse_u32_metadata(values[0], &s) && parse_u32_metadata(values[1], &erb) &&
         parse_u32_metadata(values[2], &spec) && s == len && erb <= len && spec <= len - erb;
  if (good) {
    std::memset(e->initial_state, 0, sizeof(float) * len);
    good = parse_float_csv(values[3], erb, e->initial_state) &&
           parse_float_csv(values[4], spec, e->initial_state + erb);
  }
  if (good) {
    std::memcpy(e->state_in, e->initial_state, sizeof(float) * len);
    std::memcpy(e->state_out, e->initial_state, sizeof(float) * len);
  }
  for (char* v : values) {
    if (v != nullptr) (void)ok(api, api->AllocatorFree(allocator, v));
  }
  api->ReleaseModelMetadata(metadata);
  return good;
}

bool copy_names(nv_inference* e) {
  const OrtApi* api = e->api;
  OrtAllocator* allocator = nullptr;
  if (!ok(api, api->GetAllocatorWithDefaultOptions(&allocator))) return false;
  for (size_t i = 0; i < 2; ++i) {
    for (bool input : {true, false}) {
      char* name = nullptr;
      OrtStatus* status = input ? api->SessionGetInputName(e->session, i, allocator, &name)
                                : api->SessionGetOutputName(e->session, i, allocator, &name);
      if (!ok(api, status) || name == nullptr) return false;
      char* copy = strdup(name);
      (void)ok(api, api->AllocatorFree(allocator, name));
      if (copy == nullptr) return false;
      (input ? e->input_names : e->output_names)[i] = copy;
    }
  }
  return true;
}

// Wraps the preallocated buffers once, so a frame hands the runtime the same tensors every time.
bool wrap_buffers(nv_inference* e) {
  const OrtApi* api = e->api;
  const int64_t spectrum_shape[4] = {1, 1, e->manifest.spec_bins, 2};
  const int64_t state_shape[1] = {e->state_len};
  const size_t spectrum_bytes = sizeof(float) * 2 * e->manifest.spec_bins;
  const size_t state_bytes = sizeof(float) * e->state_len;
  auto wrap = [&](float* data, size_t bytes, const int64_t* shape, size_t rank, OrtValue** out) {
    return ok(api, api->CreateTensorWithDataAsOrtValue(e->memory_info, data, bytes, shape, rank,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, out));
  };
  return wrap(e->input_spectrum, spectrum_bytes, spectrum_shape, 4, &e->spectrum_values[0]) &&
         wrap(e->output_spectrum, spectrum_bytes, spectrum_shape, 4, &e->spectrum_values[1]) &&
         wrap(e->state_in, state_bytes, state_shape, 1, &e->state_in_value) &&
         wrap(e->state_out, state_bytes, state_shape, 1, &e->state_out_value);
}

// One binding per direction of the state swap: binding 0 reads the first state buffer and
// writes the second, binding 1 the other way round.
bool bind_buffers(nv_inference* e) {
  const OrtApi* api = e->api;
  OrtValue* states[2] = {e->state_in_value, e->state_out_value};
  for (uint32_t i = 0; i < 2; ++i) {
    if (!ok(api, api->CreateIoBinding(e->session, &e->bindings[i])) ||
        !ok(api, api->BindInput(e->bindings[i], e->input_names[0], e->spectrum_values[0])) ||
        !ok(api, api->BindInput(e->bindings[i], e->input_names[1], states[i])) ||
        !ok(api, api->BindOutput(e->bindings[i], e->output_names[0], e->spectrum_values[1])) ||
        !ok(api, api->BindOutput(e->bindings[i], e->output_names[1], states[1 - i]))) {
      return false;
    }
  }
  e->binding_parity = 0;
  return true;
}

// One Run through the binding of the current state direction; on success the state buffers
// swap roles.
bool run_bound(nv_inference* e) {
  if (!ok(e->api, e->api->RunWithBinding(e->session, e->run_options, e->bindings[e->binding_parity]))) {
    return false;
  }
  std::swap(e->state_in, e->state_out);
  std::swap(e->state_in_value, e->state_out_value);
  e->binding_parity ^= 1u;
  return true;
}

bool load_into(nv_inference* e, const char* model_path) {
  // The bytes checked are the bytes loaded: the file is read once (without blocking, a regular
  // file within the bound), hashed against the manifest and handed to the runtime from memory,
  // so a file swapped after the preflight is never run.
  std::string bytes;
  char sha[65];
  if (nv_read_regular_file(model_path, kNvModelMaxBytes, &bytes) != NV_FILE_OK ||
      nv_sha256_hex(bytes.data(), bytes.size(), sha) != 0 ||
      !nv_sha256_hex_equal(sha, e->manifest.checksum_sha256)) {
    return false;
  }
  const OrtApiBase* base = OrtGetApiBase();
  e->api = base != nullptr ? base->GetApi(kOrtApiVersion) : nullptr;
  if (e->api == nullptr) return false;
  const OrtApi* api = e->api;

  if (!ok(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "nuvro", &e->env)) ||
      // The runtime's build may carry usage telemetry; nothing about the user leaves the machine.
      !ok(api, api->DisableTelemetryEvents(e->env)) ||
      !ok(api, api->CreateSessionOptions(&e->session_options)) ||
      !ok(api, api->SetIntraOpNumThreads(e->session_options, 1)) ||
      !ok(api, api->SetInterOpNumThreads(e->session_options, 1)) ||
      !ok(api, api->SetSessionGraphOptimizationLevel(e->session_options, ORT_ENABLE_BASIC)) ||
      // A failing frame would otherwise make the runtime print an error from the DSP thread,
      // a hundred times a second; failures are counted instead.
      !ok(api, api->SetSessionLogSeverityLevel(e->session_options, ORT_LOGGING_LEVEL_FATAL)) ||
      !ok(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &e->memory_info)) ||
      !ok(api, api->CreateRunOptions(&e->run_options)) ||
      !ok(api, api->CreateSessionFromArray(e->env, bytes.data(), bytes.size(), e->session_options,
                                           &e->session)) ||
      !check_contract(e)) {
    return false;
  }

  const size_t spectrum_floats = 2 * static_cast<size_t>(e->manifest.spec_bins);
  e->input_spectrum = static_cast<float*>(std::calloc(spectrum_floats, sizeof(float)));
  e->output_spectrum = static_cast<float*>(std::calloc(spectrum_floats, sizeof(float)));
  e->initial_state = static_cast<float*>(std::calloc(e->state_len, sizeof(float)));
  e->state_in = static_cast<float*>(std::calloc(e->state_len, sizeof(float)));
  e->state_out = static_cast<float*>(std::calloc(e->state_len, sizeof(float)));
  if (e->input_spectrum == nullptr || e->output_spectrum == nullptr || e->initial_state == nullptr ||
      e->state_in == nullptr || e->state_out == nullptr) {
    return false;
  }
  return build_initial_state(e) && copy_names(e) && wrap_buffers(e) && bind_buffers(e);
}

}  // namespace

void nv_inference_prepare_process() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

nv_inference* nv_inference_load(const nv_model_manifest* manifest, const char* model_path) {
  if (!supported_manifest(manifest)) return nullptr;
  nv_inference* engine = make_unavailable(manifest);
  if (engine == nullptr || model_path == nullptr || model_path[0] == '\0') return engine;
  if (load_into(engine, model_path)) {
    engine->state = NV_INFERENCE_READY;
    return engine;
  }
  nv_inference_unload(engine);
  return make_unavailable(manifest);
}

nv_inference* nv_inference_load_stub(const nv_model_manifest* manifest) {
  if (!supported_manifest(manifest)) return nullptr;
  return make_unavailable(manifest);
}

void nv_inference_unload(nv_inference* e) {
  if (e == nullptr) return;
  if (e->api != nullptr) {
    for (OrtIoBinding* b : e->bindings) {
      if (b != nullptr) e->api->ReleaseIoBinding(b);
    }
    for (OrtValue* v : {e->spectrum_values[0], e->spectrum_values[1], e->state_in_value, e->state_out_value}) {
      if (v != nullptr) e->api->ReleaseValue(v);
    }
  }
  std::free(e->input_spectrum);
  std::free(e->output_spectrum);
  std::free(e->initial_state);
  std::free(e->state_in);
  std::free(e->state_out);
  for (int i = 0; i < 2; ++i) {
    std::free(e->input_names[i]);
    std::free(e->output_names[i]);
  }
  if (e->api != nullptr) {
    if (e->session != nullptr) e->api->ReleaseSession(e->session);
    if (e->memory_info != nullptr) e->api->ReleaseMemoryInfo(e->memory_info);
    if (e->run_options != nullptr) e->api->ReleaseRunOptions(e->run_options);
    if (e->session_options != nullptr) e->api->ReleaseSessionOptions(e->session_options);
    if (e->env != nullptr) e->api->ReleaseEnv(e->env);
  }
  e->~nv_inference();
  std::free(e);
}

int nv_inference_warmup(nv_inference* e) {
  if (e == nullptr) return -1;
  e->warmups.fetch_add(1, std::memory_order_relaxed);
  if (e->state != NV_INFERENCE_READY) return -1;
  std::memset(e->input_spectrum, 0, sizeof(float) * 2 * e->manifest.spec_bins);
  const bool ran = run_bound(e);
  // The stream starts from the model's initial state, as if the warm-up had never run.
  const size_t bytes = sizeof(float) * e->state_len;
  std::memcpy(e->state_in, e->initial_state, bytes);
  std::memcpy(e->state_out, e->initial_state, bytes);
  return ran ? 0 : -1;
}

void nv_inference_reset_state(nv_inference* e) {
  if (e == nullptr) return;
  e->resets.fetch_add(1, std::memory_order_relaxed);
  if (e->initial_state == nullptr || e->state_len == 0) return;
  const size_t bytes = sizeof(float) * e->state_len;
  if (e->state_in != nullptr) std::memcpy(e->state_in, e->initial_state, bytes);
  if (e->state_out != nullptr) std::memcpy(e->state_out, e->initial_state, bytes);
}

// ---- Frame thread ----

int nv_inference_process_spectrum(nv_inference* e, const float* noisy_re, const float* noisy_im,
                                  float* out_re, float* out_im, uint32_t bins) {
  if (e == nullptr || noisy_re == nullptr || noisy_im == nullptr || out_re == nullptr ||
      out_im == nullptr || bins == 0) {
    return -1;
  }
  e->calls.fetch_add(1, std::memory_order_relaxed);
  if (bins != e->manifest.spec_bins || e->state != NV_INFERENCE_READY) {
    e->failures.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  for (uint32_t k = 0; k < bins; ++k) {
    e->input_spectrum[2 * k] = noisy_re[k];
    e->input_spectrum[2 * k + 1] = noisy_im[k];
  }
  bool ran = false;
  {
    // The Run's own objects come from the frame thread's heap, not the process's allocator.
    nv::engine::RtHeapScope heap;
    ran = run_bound(e);
  }
  if (!ran) {
    e->failures.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  // A non-finite state would stay in the recurrence for the rest of the stream: the frame fails
  // and the model starts again from its initial state (the new state is now state_in).
  for (uint32_t i = 0; i < e->state_len; ++i) {
    if (!std::isfinite(e->state_in[i])) {
      e->failures.fetch_add(1, std::memory_order_relaxed);
      nv_inference_reset_state(e);
      return -1;
    }
  }
  for (uint32_t k = 0; k < bins; ++k) {
    out_re[k] = e->output_spectrum[2 * k];
    out_im[k] = e->output_spectrum[2 * k + 1];
  }
  return 0;
}

bool nv_inference_process_spectrum_cb(void* context, const float* noisy_re, const float* noisy_im,
                                      float* out_re, float* out_im, uint32_t bins) {
  return nv_inference_process_spectrum(static_cast<nv_inference*>(context), noisy_re, noisy_im,
                                       out_re, out_im, bins) == 0;
}

// ---- Any thread ----

uint32_t nv_inference_get_state(const nv_inference* e) {
  return e == nullptr ? NV_INFERENCE_UNLOADED : e->state;
}

bool nv_inference_model_loaded(const nv_inference* e) {
  return e != nullptr && e->state == NV_INFERENCE_READY;
}

uint32_t nv_inference_state_len(const nv_inference* e) { return e == nullptr ? 0 : e->state_len; }

nv_inference_stats nv_inference_get_stats(const nv_inference* e) {
  if (e == nullptr) return {};
  return {e->state, e->warmups.load(std::memory_order_relaxed), e->calls.load(std::memory_order_relaxed),
          e->failures.load(std::memory_order_relaxed), e->resets.load(std::memory_order_relaxed)};
}

const char* nv_inference_state_name(int state) {
  switch (state) {
    case NV_INFERENCE_UNLOADED:
      return "unloaded";
    case NV_INFERENCE_BACKEND_UNAVAILABLE:
      return "backend_unavailable";
    case NV_INFERENCE_READY:
      return "ready";
    default:
      return "unknown";
  }
}
