/*
 * Chooses an input device, runs an IOProc on it and writes the sound as fixed-size mono hops into
 * the attached ring. nv_capture_start resolves and checks the device; captureIOProc then downmixes
 * each buffer in chunks, and nv_capture_write_hop joins these into whole hops, keeping the
 * remainder for the next callback. A new capture is disabled, and until nv_capture_set_enabled
 * only the heartbeat advances. The preferred UID is global to the process and affects the next
 * resolution, not a capture already running. The attach is borrowed and must outlive the capture.
 */
#include "Engine/capture.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Engine/hop_processing.h"
#include "Platform/Log/repeat_gate.h"

// Lives from nv_capture_start to nv_capture_stop. The attach, device, proc and channels are set
// before the device starts and stay fixed; mono, partial and partial_fill belong to the IOProc
// alone. What crosses threads while it runs is atomic.
struct nv_capture {
  nv_attach* attach = nullptr;
  AudioObjectID device = 0;
  AudioDeviceIOProcID proc = nullptr;
  uint32_t channels = 0;
  std::atomic<bool> enabled{false};
  // Copy of the ring's write index, refreshed by each enabled callback that has input.
  std::atomic<uint64_t> write_index{0};
  // Scratch space for one downmixed chunk, which is why the IOProc never converts more than a hop
  // at a time.
  float mono[kNvCaptureHop] = {};
  float partial[kNvCaptureHop] = {};
  // Samples waiting in partial; less than a hop between callbacks, since a full one is written out
  // at once.
  uint64_t partial_fill = 0;
  std::atomic<nv_hop_listener> listener{nullptr};
  std::atomic<void*> listener_context{nullptr};
};

namespace {

std::mutex g_preferred_mutex;
char g_preferred_uid[kNvUIDSize] = {};

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

AudioObjectID readDeviceId(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress a = address(selector);
  AudioObjectID id = 0;
  UInt32 size = sizeof(id);
  // A failed query becomes 0, the value this code uses for "no device".
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id) != 0) return 0;
  return id;
}

std::vector<AudioObjectID> deviceList() {
  const AudioObjectPropertyAddress a = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return {};
  size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return {};
  // The list can shrink between the two queries, so the size reported by the second one decides
  // how many ids are real.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// Copies the UID as UTF-8. A UID that does not fit in out_size gives false, so a shortened one is
// never taken for a match.
bool deviceUID(AudioObjectID device, char* out, size_t out_size) {
  const AudioObjectPropertyAddress a = address(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  UInt32 size = sizeof(uid);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &uid) != 0 || uid == nullptr) return false;
  const bool ok = CFGetTypeID(uid) == CFStringGetTypeID() &&
                  CFStringGetCString(uid, out, static_cast<CFIndex>(out_size), kCFStringEncodingUTF8);
  // The property hands over a reference, so it is released whether or not the copy worked.
  CFRelease(uid);
  return ok;
}

bool nominalRate(AudioObjectID device, double* rate) {
  const AudioObjectPropertyAddress a =
      address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeInput);
  UInt32 size = sizeof(*rate);
  return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, rate) == 0;
}

bool streamFormat(AudioObjectID device, AudioStreamBasicDescription* format) {
  const AudioObjectPropertyAddress a =
      address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
  UInt32 size = sizeof(*format);
  return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, format) == 0;
}

// Zero when the query fails; the value is used only in the start note.
uint32_t bufferFrames(AudioObjectID device) {
  const AudioObjectPropertyAddress a =
      address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
  UInt32 frames = 0;
  UInt32 size = sizeof(frames);
  return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &frames) == 0 ? frames : 0;
}

bool formatIsFloat(const AudioStreamBasicDescription& f) {
  return (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
}
// The flag marks the opposite case: interleaved means that it is absent.
bool formatInterleaved(const AudioStreamBasicDescription& f) {
  return (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
}

AudioObjectID deviceForUID(const char* uid) {
  char text[kNvUIDSize];
  // A device whose UID cannot be read is passed over and does not end the search.
  for (AudioObjectID id : deviceList()) {
    if (id == 0) continue;
    if (deviceUID(id, text, sizeof(text)) && std::strcmp(text, uid) == 0) return id;
  }
  return 0;
}

AudioObjectID resolvePreferredDevice() {
  char uid[kNvUIDSize];
  {
    // The UID is copied under the lock so that the device queries below run without holding it.
    std::lock_guard<std::mutex> lock(g_preferred_mutex);
    std::memcpy(uid, g_preferred_uid, sizeof(uid));
  }
  if (uid[0] == '\0') return 0;
  const AudioObjectID device = deviceForUID(uid);
  // Nuvro's own device is refused even when it is the stated preference, since capturing it would
  // feed the output back into the input. Zero sends the caller on to its fallbacks.
  if (device == 0 || device == nv_driver_find() || !nv_capture_device_usable(device)) return 0;
  return device;
}

// Writes one full hop into the ring. The index counts up without wrapping at the ring size and
// only the slot wraps: index 10 in a ring of 8 goes to slot 2.
void emitHop(NVRingHeader* header, float* payload, uint32_t frame_count, uint32_t slot_bytes,
             const float* hop) {
  const uint64_t index = header->write_index.load(std::memory_order_acquire);
  // The writer never waits for the reader, but it must not write a slot before the reader's
  // earlier read of it: this acquire pairs with the release of read_index that follows every
  // read, which ordered that slot's last read (a ring ago) before this overwrite.
  (void)header->read_index.load(std::memory_order_acquire);
  // The step is in bytes, because a slot's size is given separately from the hop's sample count.
  float* slot = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(payload) +
                                         (index % frame_count) * uint64_t{slot_bytes});
  std::memcpy(slot, hop, kNvCaptureHop * sizeof(float));
  // Published after the copy. The release order keeps a reader that sees the new index from
  // finding the slot's old samples.
  header->write_index.store(index + 1, std::memory_order_release);
}

// Runs on the device's IO thread, so it takes no lock and allocates nothing itself. It feeds the
// downmixed input to nv_capture_write_hop and tells the listener when at least one hop was
// completed.
OSStatus captureIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                       void* client) {
  auto* c = static_cast<nv_capture*>(client);
  nv_ring& ring = c->attach->cap;
  if (!c->enabled.load(std::memory_order_acquire) || input == nullptr ||
      input->mNumberBuffers == 0 || input->mBuffers[0].mData == nullptr || c->channels == 0) {
    // Forgets the unfinished hop, so that sound from before a gap is not joined to sound from
    // after it.
    c->partial_fill = 0;
  } else {
    const AudioBuffer& b = input->mBuffers[0];
    const uint32_t frames = b.mDataByteSize / (c->channels * static_cast<uint32_t>(sizeof(float)));
    const auto* samples = static_cast<const float*>(b.mData);
    const uint64_t before = ring.hdr->write_index.load(std::memory_order_acquire);
    // A device buffer may be longer than a hop. If a hop were 480 samples, 1024 frames would go
    // through as 480, 480 and 64.
    for (uint32_t done = 0; done < frames;) {
      const uint32_t chunk = frames - done < kNvCaptureHop ? frames - done : kNvCaptureHop;
      nv_downmix_to_mono(c->mono, samples + uint64_t{done} * c->channels, chunk, c->channels);
      nv_capture_write_hop(ring.hdr, ring.payload_base, ring.frame_count, ring.frame_samps,
                           ring.slot_bytes, c->partial, &c->partial_fill, c->mono, chunk);
      done += chunk;
    }
    const uint64_t after = ring.hdr->write_index.load(std::memory_order_acquire);
    c->write_index.store(after, std::memory_order_release);
    // The listener is called on this thread, once per callback however many hops were written, so
    // it must return quickly.
    const nv_hop_listener listener = c->listener.load(std::memory_order_acquire);
    if (listener != nullptr && after != before) {
      listener(c->listener_context.load(std::memory_order_acquire));
    }
  }
  // Advances even when disabled or without input: it shows that the device is calling, not that
  // sound is flowing. It orders no other data, so relaxed is enough.
  ring.hdr->heartbeat.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

AudioObjectID nv_driver_find() {
  const AudioObjectPropertyAddress a = address(kAudioHardwarePropertyTranslateUIDToDevice);
  CFStringRef uid = CFStringCreateWithCString(nullptr, kNvDriverDeviceUID, kCFStringEncodingUTF8);
  if (uid == nullptr) return 0;
  AudioObjectID id = 0;
  UInt32 size = sizeof(id);
  // The UID goes in as the qualifier, by the address of the reference, and must stay alive until
  // the call returns.
  const OSStatus status =
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof(uid), &uid, &size, &id);
  CFRelease(uid);
  return status == 0 ? id : 0;
}

int nv_driver_client_count(AudioObjectID device, int32_t* out) {
  if (out == nullptr) return -1;
  const AudioObjectPropertyAddress a = address(nvFourCC("nvex"));
  CFTypeRef value = nullptr;
  UInt32 size = sizeof(value);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &value) != 0 || value == nullptr) {
    return -1;
  }
  SInt32 count = 0;
  // The type is checked before the cast, because the value arrives as a generic CF object.
  const bool ok = CFGetTypeID(value) == CFNumberGetTypeID() &&
                  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &count);
  CFRelease(value);
  // Past this point everything has succeeded; on each failure the caller's value is left
  // untouched.
  if (!ok) return -1;
  *out = count;
  return 0;
}

void nv_capture_set_preferred_uid(const char* uid) {
  std::lock_guard<std::mutex> lock(g_preferred_mutex);
  // A UID that is too long clears the preference. Cut short, it would no longer name the same
  // device.
  if (uid == nullptr || *uid == '\0' || std::strlen(uid) >= kNvUIDSize) {
    g_preferred_uid[0] = '\0';
    return;
  }
  std::snprintf(g_preferred_uid, sizeof(g_preferred_uid), "%s", uid);
}

const char* nv_capture_preferred_uid() { return g_preferred_uid; }

AudioObjectID nv_capture_default_input() { return readDeviceId(kAudioHardwarePropertyDefaultInputDevice); }

bool nv_capture_device_usable(AudioObjectID device) {
  if (device == 0) return false;
  double rate = 0.0;
  AudioStreamBasicDescription format{};
  if (!nominalRate(device, &rate) || !streamFormat(device, &format)) return false;
  // The rate must match exactly because nothing here resamples. Non-interleaved input is accepted
  // only with one channel, since the IOProc reads just the first buffer and would miss the others.
  return rate == 48000.0 && formatIsFloat(format) && format.mChannelsPerFrame >= 1 &&
         (formatInterleaved(format) || format.mChannelsPerFrame == 1);
}

// Tries the preferred device, then the system default, then the first usable one in the device
// list. Nuvro's own device is skipped at each step, so when it is the system default the search
// goes on to the list. Zero means that nothing fits.
AudioObjectID nv_capture_resolved_input() {
  const AudioObjectID preferred = resolvePreferredDevice();
  if (preferred != 0) return preferred;
  const AudioObjectID driver = nv_driver_find();
  const AudioObjectID fallback = nv_capture_default_input();
  if (fallback != 0 && fallback != driver && nv_capture_device_usable(fallback)) return fallback;
  for (AudioObjectID id : deviceList()) {
    if (id != 0 && id != driver && nv_capture_device_usable(id)) return id;
  }
  return 0;
}

bool nv_capture_preferred_unavailable() {
  {
    // This scope must end before resolvePreferredDevice is called: it locks the same mutex, which
    // is not recursive.
    std::lock_guard<std::mutex> lock(g_preferred_mutex);
    if (g_preferred_uid[0] == '\0') return false;
  }
  return resolvePreferredDevice() == 0;
}

namespace {

// What one start attempt has to say. A failed attempt that says what the last one said is
// written at most once a minute (the controller retries every poll while it is Running); a
// success is always written and lets the next failure out at once.
class StartNote {
 public:
  StartNote() = default;
  StartNote(const StartNote&) = delete;
  StartNote& operator=(const StartNote&) = delete;
  // Written when the attempt ends: as a success once started() was called, else as a failure.
  ~StartNote() {
    if (started_) {
      {
        // A narrow scope, so the lock is not held while writing to stderr.
        std::lock_guard<std::mutex> lock(gateMutex());
        gate().reset();
      }
      std::fputs(text_.c_str(), stderr);
    } else {
      failed();
    }
  }
  __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // Each call adds at most 511 characters; a longer line loses its end, newline included.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text_ += line;
  }
  void started() { started_ = true; }

 private:
  void failed() {
    uint64_t held = 0;
    std::lock_guard<std::mutex> lock(gateMutex());
    // The whole collected text is what gets compared, so a different device or error code counts
    // as a new failure.
    if (!gate().pass(text_, std::chrono::steady_clock::now().time_since_epoch(), &held)) return;
    if (held > 0) {
      std::fprintf(stderr, "nuvro-capture: the same failure %llu more times since it was last shown\n",
                   static_cast<unsigned long long>(held));
    }
    std::fputs(text_.c_str(), stderr);
  }
  // The gate and its mutex are shared by all attempts in the process, while text_ and started_
  // belong to a single one.
  static nv::log::RepeatGate& gate() {
    static nv::log::RepeatGate g(std::chrono::seconds(60));
    return g;
  }
  static std::mutex& gateMutex() {
    static std::mutex m;
    return m;
  }
  std::string text_;
  bool started_ = false;
};

}  // namespace

nv_capture* nv_capture_start(nv_attach* attach) {
  // Declared first so that its destructor writes the collected lines on each return below.
  StartNote note;
  const uint32_t frame_samps = attach != nullptr ? attach->cap.frame_samps : 0;
  if (attach == nullptr || attach->cap.hdr == nullptr || frame_samps != kNvCaptureHop ||
      attach->cap.frame_count == 0) {
    note.add("nuvro-capture: unsupported attach geometry (frame_samps=%u)\n", frame_samps);
    return nullptr;
  }
  const AudioObjectID default_input = nv_capture_default_input();
  const AudioObjectID driver = nv_driver_find();
  const AudioObjectID device = nv_capture_resolved_input();
  if (device == 0) {
    note.add("nuvro-capture: no compatible physical input device\n");
    return nullptr;
  }
  char uid[kNvUIDSize] = "?";
  // Restores the placeholder in case the failed call left something in the buffer.
  if (!deviceUID(device, uid, sizeof(uid))) std::snprintf(uid, sizeof(uid), "?");
  double rate = 0.0;
  // The result is not checked: a failed query leaves 0, which the rate guard below turns away. A
  // format left at zero fails the float guard in the same way.
  nominalRate(device, &rate);
  AudioStreamBasicDescription format{};
  streamFormat(device, &format);
  const uint32_t frames = bufferFrames(device);
  if (default_input != 0 && default_input == driver && device != driver) {
    note.add("nuvro-capture: default input is Nuvro; using fallback input id=%u\n", device);
  }
  const bool is_float = formatIsFloat(format);
  const bool interleaved = formatInterleaved(format);
  note.add(
               "nuvro-capture: input id=%u uid=%s rate=%.0f channels=%u flags=0x%x float=%d "
               "interleaved=%d bufFrames=%u\n",
               device, uid, rate, format.mChannelsPerFrame, format.mFormatFlags, is_float ? 1 : 0,
               interleaved ? 1 : 0, frames);
  // The resolver has applied these tests already, but the device's properties are queried anew
  // here and can have changed in between. The guards also put the exact reason in the note.
  if (device == driver) {
    note.add("nuvro-capture: GUARD feedback - default input is Nuvro's own device\n");
    return nullptr;
  }
  if (rate != 48000.0) {
    note.add("nuvro-capture: GUARD rate - %.0f != 48000 (resampling deferred)\n", rate);
    return nullptr;
  }
  if (!is_float || format.mChannelsPerFrame == 0 || (!interleaved && format.mChannelsPerFrame > 1)) {
    note.add(
                 "nuvro-capture: GUARD format - need interleaved float, got float=%d interleaved=%d "
                 "channels=%u\n",
                 is_float ? 1 : 0, interleaved ? 1 : 0, format.mChannelsPerFrame);
    return nullptr;
  }

  auto* c = new (std::nothrow) nv_capture;
  if (c == nullptr) return nullptr;
  c->attach = attach;
  c->device = device;
  c->channels = format.mChannelsPerFrame;
  // Starts from the ring's current position, so nv_capture_write_index is right before the first
  // callback, also for a ring that was already in use.
  c->write_index.store(attach->cap.hdr->write_index.load(std::memory_order_acquire));
  // From here the IOProc holds the raw pointer c, so the fields it reads have to be filled in by
  // now.
  OSStatus status = AudioDeviceCreateIOProcID(device, captureIOProc, c, &c->proc);
  if (status != 0 || c->proc == nullptr) {
    note.add("nuvro-capture: AudioDeviceCreateIOProcID failed (%d)\n", static_cast<int>(status));
    delete c;
    return nullptr;
  }
  status = AudioDeviceStart(device, c->proc);
  if (status != 0) {
    note.add("nuvro-capture: AudioDeviceStart failed (%d)\n", static_cast<int>(status));
    // The IOProc is removed before the object it points to is deleted.
    AudioDeviceDestroyIOProcID(device, c->proc);
    delete c;
    return nullptr;
  }
  note.add("nuvro-capture: started on device %u (%u ch)\n", device, c->channels);
  note.started();
  return c;
}

// Takes effect at the next callback, which drops any unfinished hop when it finds the capture
// disabled.
void nv_capture_set_enabled(nv_capture* capture, bool enabled) {
  if (capture != nullptr) capture->enabled.store(enabled, std::memory_order_release);
}

void nv_capture_set_hop_listener(nv_capture* capture, nv_hop_listener listener, void* context) {
  if (capture == nullptr) return;
  // Context first: the IOProc reads the listener, then its context.
  capture->listener_context.store(context, std::memory_order_release);
  capture->listener.store(listener, std::memory_order_release);
}

AudioObjectID nv_capture_device(const nv_capture* capture) { return capture != nullptr ? capture->device : 0; }

uint64_t nv_capture_write_index(const nv_capture* capture) {
  return capture != nullptr ? capture->write_index.load(std::memory_order_acquire) : 0;
}

// The order matters: the IOProc is stopped and destroyed first, and only then is the object it
// uses deleted. The attach is left to its owner.
void nv_capture_stop(nv_capture* capture) {
  if (capture == nullptr) return;
  capture->enabled.store(false, std::memory_order_release);
  if (capture->proc != nullptr) {
    AudioDeviceStop(capture->device, capture->proc);
    AudioDeviceDestroyIOProcID(capture->device, capture->proc);
  }
  delete capture;
}

void nv_downmix_to_mono(float* out, const float* in, uint32_t frames, uint32_t channels) {
  if (out == nullptr || in == nullptr) return;
  // Zero channels are treated like one: the samples are copied as they are.
  if (channels < 2) {
    std::memcpy(out, in, frames * sizeof(float));
  } else {
    // Averages the channels, so the result stays within the range of the inputs: 0.5 and -0.1 give
    // 0.2. One non-finite channel spoils the sum and so silences the whole frame below.
    for (uint32_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (uint32_t ch = 0; ch < channels; ++ch) sum += in[uint64_t{f} * channels + ch];
      out[f] = sum / static_cast<float>(channels);
    }
  }
  // A NaN or infinity from the device never reaches a ring or a take: it becomes silence.
  nv_hop_zero_non_finite(out, frames);
}

// Cuts a stream of any length into hops and returns how many were written. If a hop were 480
// samples, with 200 held over and 1000 new, 280 would complete the first hop, 480 would go
// straight from the source, 240 would be kept and the result would be 2.
uint32_t nv_capture_write_hop(NVRingHeader* header, float* payload, uint32_t frame_count,
                              uint32_t frame_samps, uint32_t slot_bytes, float* partial,
                              uint64_t* partial_fill, const float* source, uint32_t n) {
  // On a bad argument nothing is written and the held samples stay as they were.
  if (frame_samps != kNvCaptureHop || header == nullptr || payload == nullptr || frame_count == 0 ||
      partial == nullptr || partial_fill == nullptr || (source == nullptr && n > 0)) {
    return 0;
  }
  uint32_t hops = 0;
  uint32_t used = 0;
  // Held samples are older than the source, so they must go out first to keep the order.
  if (*partial_fill > 0) {
    const uint32_t room = kNvCaptureHop - static_cast<uint32_t>(*partial_fill);
    const uint32_t take = n < room ? n : room;
    std::memcpy(partial + *partial_fill, source, take * sizeof(float));
    *partial_fill += take;
    used = take;
    if (*partial_fill == kNvCaptureHop) {
      emitHop(header, payload, frame_count, slot_bytes, partial);
      *partial_fill = 0;
      ++hops;
    }
  }
  // Whole hops skip the partial buffer. Samples are left at this point only if that buffer is
  // empty, because otherwise the step above used up all the input.
  while (n - used >= kNvCaptureHop) {
    emitHop(header, payload, frame_count, slot_bytes, source + used);
    used += kNvCaptureHop;
    ++hops;
  }
  // For the same reason the rest lands at the start of partial, and being less than a hop it
  // always fits.
  if (used < n) {
    std::memcpy(partial + *partial_fill, source + used, (n - used) * sizeof(float));
    *partial_fill += n - used;
  }
  return hops;
}
