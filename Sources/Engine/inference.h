// Inference backend: runs one noise-removal model (ONNX, DPDFNet contract) one spectral frame at a
// time through ONNX Runtime's versioned C function table.
//
//   nv_inference_load(manifest, path) -> engine (ready, or backend_unavailable when the runtime,
//   the file, the tensor contract or the metadata fails)
//   per frame: noisy re/im -> interleaved input_spectrum --Run--> output_spectrum -> out re/im,
//              state_in --Run--> state_out, then the two state buffers swap roles.
//
// Model contract: inputs (spectrum float [1,1,bins,2], state float [S]) and outputs of the same
// shapes, all dimensions fixed, plus the custom metadata "state_size", "erb_norm_state_size",
// "spec_norm_state_size", "erb_norm_init" and "spec_norm_init" from which the initial recurrent
// state is built (E erb values, then P spec values, then zeros up to S).
//
// Threads: load, reset and unload run on the control side; frames run on one other thread (the
// DSP thread or an offline worker). The engine has no lock: the owner must not unload or reset
// it while a frame is in flight. Counters are relaxed atomics, so stats may be read from any
// thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "Engine/model_manifest.h"

struct OrtApi;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtIoBinding;
struct OrtRunOptions;

enum : uint32_t {
  NV_INFERENCE_UNLOADED = 0,  // only ever reported for a missing engine
  NV_INFERENCE_BACKEND_UNAVAILABLE = 1,
  NV_INFERENCE_READY = 2,
};

struct nv_inference_stats {
  uint32_t state;
  uint64_t warmups;
  uint64_t calls;
  uint64_t failures;
  uint64_t resets;
};

// One loaded model. Created only by nv_inference_load / nv_inference_load_stub and released only
// by nv_inference_unload; the fields are visible for diagnostics and tests, not for writing.
struct nv_inference {
  nv_model_manifest manifest;  // copy; spec_bins and lookahead_frames come from here
  uint32_t state;              // NV_INFERENCE_BACKEND_UNAVAILABLE or NV_INFERENCE_READY, fixed after load

  // Written by the frame thread (calls, failures) and the control side (warmups, resets).
  std::atomic<uint64_t> warmups;
  std::atomic<uint64_t> calls;
  std::atomic<uint64_t> failures;
  std::atomic<uint64_t> resets;

  uint32_t state_len;  // S

  // Runtime objects, all owned by the engine.
  const OrtApi* api;
  OrtEnv* env;
  OrtSessionOptions* session_options;
  OrtSession* session;
  OrtMemoryInfo* memory_info;
  OrtRunOptions* run_options;  // made once: the runtime would build a default one per Run

  // Preallocated at load. Spectra are interleaved: bin k real at 2k, imaginary at 2k+1.
  float* input_spectrum;   // 2 * spec_bins
  float* output_spectrum;  // 2 * spec_bins
  float* initial_state;    // S
  float* state_in;         // S, fed to the next frame
  float* state_out;        // S, written by the next frame

  char* input_names[2];   // the model's own tensor names, owned copies
  char* output_names[2];

  // Tensors wrapping the buffers above, created once at load so that a frame creates nothing:
  // spectrum_values = {input, output}; state_in_value/state_out_value follow the buffer swap.
  OrtValue* spectrum_values[2];
  OrtValue* state_in_value;
  OrtValue* state_out_value;

  // The runtime's input/output bindings, made once at load for the two ways round of the state
  // buffers, so a frame's Run neither looks up names nor builds value lists:
  // bindings[binding_parity] reads state_in_value and writes state_out_value.
  OrtIoBinding* bindings[2];
  uint32_t binding_parity;
};

// ---- Control side (may allocate, may block) ----

// Copies the manifest. NULL when the manifest is missing or unsupported (runtime other than
// "onnx", provider other than "cpu", window other than "vorbis", spec_bins != n_fft/2+1,
// lookahead_frames outside 1..8) or memory runs out. Every other failure (empty path, missing
// file, runtime unavailable, contract or metadata mismatch) yields an engine in state
// NV_INFERENCE_BACKEND_UNAVAILABLE with zero counters. The file is read once, as a regular file of
// at most kNvModelMaxBytes opened without blocking, its SHA-256 checked against the manifest's
// (a mismatch is backend_unavailable), and the runtime builds its session from those bytes.
// First thing in a program's main, before any thread starts (it sets a variable of the process's
// environment): ONNX Runtime's telemetry layer, whose events each environment switches off,
// would still start and leave an empty log file in /tmp per process unless the environment
// says no before the first runtime environment is made. A value already set is kept.
void nv_inference_prepare_process();

nv_inference* nv_inference_load(const nv_model_manifest* manifest, const char* model_path);

// A backend_unavailable engine made without touching the runtime; NULL on the same conditions.
nv_inference* nv_inference_load_stub(const nv_model_manifest* manifest);

// Releases everything the engine owns, then the engine. Accepts NULL. Never while a frame runs.
void nv_inference_unload(nv_inference* engine);

// Counts a warm-up (even when not ready), then, when ready, runs the model once on a silent
// frame so that the runtime's first-run costs (arena growth, kernel set-up) are paid here and not
// on the frame thread, and restores the initial recurrent state. The run is not counted as a
// call. 0 when ready and the run succeeded; -1 otherwise or for NULL.
int nv_inference_warmup(nv_inference* engine);

// Counts a reset and restores the model's initial recurrent state. Accepts NULL.
void nv_inference_reset_state(nv_inference* engine);

// ---- Frame thread (no lock; the engine allocates and creates nothing per frame: the four tensors
// and their bindings were made at load; the session logs only fatal errors, so a failing run
// prints nothing. The runtime's Run still makes small internal allocations of its own, inside an
// RtHeapScope: in a program with the replaced operator new (rt_heap.h) they come from the DSP
// thread's pool, not the process's allocator.) ----

// One frame. bins floats in each array. 0 with the enhanced spectrum in out_re/out_im; -1 when
// an argument is missing or bins is 0 (not counted), or when bins differs from the model's,
// the engine is not ready or the run fails (counted as a call and a failure; the recurrent
// state is then left as it was).
int nv_inference_process_spectrum(nv_inference* engine, const float* noisy_re, const float* noisy_im,
                                  float* out_re, float* out_im, uint32_t bins);

// The spectrum-processor callback form: context is the engine. true exactly when
// nv_inference_process_spectrum returned 0.
bool nv_inference_process_spectrum_cb(void* context, const float* noisy_re, const float* noisy_im,
                                      float* out_re, float* out_im, uint32_t bins);

// ---- Any thread ----

uint32_t nv_inference_get_state(const nv_inference* engine);  // 0 for NULL
bool nv_inference_model_loaded(const nv_inference* engine);   // true only when ready
uint32_t nv_inference_state_len(const nv_inference* engine);  // S; 0 for NULL
nv_inference_stats nv_inference_get_stats(const nv_inference* engine);  // all zero for NULL

// "unloaded" (0), "backend_unavailable" (1), "ready" (2), "unknown" otherwise. Static strings.
const char* nv_inference_state_name(int state);
