// Capture: feeds the capture ring from a physical microphone. Chooses the input (the user's
// preferred device when usable, else the system default input, else the first usable input;
// never the virtual microphone), accepts only 48 kHz interleaved float, runs an IOProc that
// mixes each buffer to mono, cuts the stream into 480-sample hops whatever the device's buffer
// size, writes every complete hop into the capture ring and wakes the DSP thread through a hop
// listener. Also the two driver lookups of the control plane.
//
//   nv_capture* c = nv_capture_start(&attach);    // IOProc running, writing nothing yet
//   nv_capture_set_hop_listener(c, nv_dsp_notify_input_ctx, dsp);
//   nv_dsp_set_enabled(dsp, true);
//   nv_capture_set_enabled(c, true);
//   ...
//   nv_capture_set_enabled(c, false); nv_capture_stop(c); nv_dsp_set_enabled(dsp, false);
//
// The hop listener is installed before the capture is enabled and left alone while it is (the
// IOProc reads the function and its context as two values).
//
// Threads: the IOProc runs on the device's IO thread; it allocates nothing, takes no lock, logs
// nothing and writes only the capture ring and its own record. Selection functions may be
// called from any thread; the preferred UID is copied under a process-wide mutex.
#pragma once

#include <cstdint>

#include "Engine/ring_attach.h"
#include "Platform/Audio/Client/audio_hardware.h"

inline constexpr const char* kNvDriverDeviceUID = "com.nuvro.device.mic";
inline constexpr uint32_t kNvCaptureHop = 480;
inline constexpr size_t kNvUIDSize = 256;

using nv_hop_listener = void (*)(void* context);

struct nv_capture;

// Virtual microphone lookups.
AudioObjectID nv_driver_find();
int nv_driver_client_count(AudioObjectID device, int32_t* out);

// Preferred input UID; none, empty or 256 characters and more clear it.
void nv_capture_set_preferred_uid(const char* uid);
const char* nv_capture_preferred_uid();  // "" when none; the buffer is read without the lock
AudioObjectID nv_capture_default_input();
AudioObjectID nv_capture_resolved_input();  // 0 when no device qualifies
bool nv_capture_preferred_unavailable();
// 48 kHz nominal, float, at least one channel, interleaved or mono.
bool nv_capture_device_usable(AudioObjectID device);

// Null (with one line on standard error) when the ring's geometry, the device or its format
// does not qualify, or the IOProc cannot be made or started.
nv_capture* nv_capture_start(nv_attach* attach);
void nv_capture_set_enabled(nv_capture* capture, bool enabled);
void nv_capture_set_hop_listener(nv_capture* capture, nv_hop_listener listener, void* context);
AudioObjectID nv_capture_device(const nv_capture* capture);
uint64_t nv_capture_write_index(const nv_capture* capture);
void nv_capture_stop(nv_capture* capture);

// The IOProc's building blocks, real-time safe.
// Non-finite results (a NaN or infinity in any channel) become 0.
void nv_downmix_to_mono(float* out, const float* in, uint32_t frames, uint32_t channels);
// Appends n source samples to the stream of 480-sample hops: completes the partial hop first,
// writes whole hops straight from the source, keeps the rest as the new partial hop. Returns the
// hops written into the ring. Only for frame_samps 480 (returns 0 otherwise).
uint32_t nv_capture_write_hop(NVRingHeader* header, float* payload, uint32_t frame_count,
                              uint32_t frame_samps, uint32_t slot_bytes, float* partial,
                              uint64_t* partial_fill, const float* source, uint32_t n);
