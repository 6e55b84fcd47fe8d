// nuvro-audio-record: records an input device into a WAV file (32-bit float), as a call
// application opening a microphone does. Prints the sample time of the first recorded frame.
// SIGINT or SIGTERM ends the recording early and keeps what it got.
#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "device_lookup.h"

namespace at = nv::audio::tools;

namespace {

volatile std::sig_atomic_t stopRequested = 0;
// Only sets a flag, since little else is allowed in a signal handler. The wait loop in main sees
// it and continues to the normal stop and save.
void requestStop(int) { stopRequested = 1; }

// Shared by main and the IOProc. The size of samples sets the capacity, so it must be final before
// the device starts.
struct Recording {
  std::vector<float> samples;  // preallocated; the IOProc only copies into it
  UInt32 channels = 1;
  std::atomic<uint64_t> frames{0};
  // Stays -1 until the first input arrives.
  std::atomic<double> firstSampleTime{-1.0};
};

OSStatus recordProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                    const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* r = static_cast<Recording*>(data);
  if (in == nullptr || in->mNumberBuffers == 0 || in->mBuffers[0].mData == nullptr) return 0;
  const uint64_t capacity = r->samples.size() / r->channels;
  const uint64_t have = r->frames.load(std::memory_order_relaxed);
  // Once the buffer is full, further input is dropped until main stops the device.
  if (have >= capacity) return 0;
  // Relaxed order is enough, because the release store of frames below publishes this value
  // together with the samples.
  if (have == 0) r->firstSampleTime.store(inTime->mSampleTime, std::memory_order_relaxed);
  // Limits the copy to the free space. With one channel, 2048 bytes are 512 frames; at 47800 of
  // 48000 frames, only 200 are taken.
  const uint64_t n = std::min<uint64_t>(in->mBuffers[0].mDataByteSize / (4 * r->channels), capacity - have);
  std::memcpy(r->samples.data() + have * r->channels, in->mBuffers[0].mData, n * r->channels * 4);
  r->frames.store(have + n, std::memory_order_release);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Record an audio input device into a WAV file"};
  std::string device, out;
  double seconds = 1.0;
  app.add_option("-d,--device", device, "device UID or name (default: the default input)");
  app.add_option("-s,--seconds", seconds, "length of the recording")->check(CLI::Range(0.01, 3600.0));
  app.add_option("-o,--out", out, "WAV file to write")->required();
  CLI11_PARSE(app, argc, argv);
  // Installed before the device is opened, so a signal during setup also ends in a saved file,
  // even a very short one.
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);

  const AudioObjectID id = at::findDevice(device, true);
  if (id == 0) {
    std::fprintf(stderr, "nuvro-audio-record: no such input device\n");
    return 1;
  }
  Recording rec;
  rec.channels = at::channels(id, true);
  const double rate = at::nominalRate(id);
  // nominalRate returns 0 when the read fails. Both values are needed below to size the buffer,
  // and the IOProc divides by the channel count.
  if (rec.channels == 0 || rate <= 0) {
    std::fprintf(stderr, "nuvro-audio-record: device %u has no input\n", id);
    return 1;
  }
  // Counted in frames, not samples: 1.5 seconds at 48000 Hz is 72000 frames, which in stereo needs
  // 144000 floats.
  const uint64_t want = uint64_t(seconds * rate);
  rec.samples.assign(want * rec.channels, 0.0f);
  AudioDeviceIOProcID proc = nullptr;
  OSStatus st = AudioDeviceCreateIOProcID(id, recordProc, &rec, &proc);
  if (st == 0) st = AudioDeviceStart(id, proc);
  if (st != 0) {
    std::fprintf(stderr, "nuvro-audio-record: cannot start device %u (%d)\n", id, st);
    return 1;
  }
  // Twice the requested time plus five seconds allows for a slow start without waiting forever on
  // a silent device: a 10 second recording gives up after 25.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 2 + 5);
  while (rec.frames.load(std::memory_order_acquire) < want && std::chrono::steady_clock::now() < deadline &&
         stopRequested == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The device is stopped before the count is read, so the count and the samples it covers no
  // longer change while the file is written.
  AudioDeviceStop(id, proc);
  AudioDeviceDestroyIOProcID(id, proc);
  const uint64_t got = rec.frames.load();
  SF_INFO info{};
  info.samplerate = int(rate);
  info.channels = int(rec.channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(out.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "nuvro-audio-record: cannot write %s\n", out.c_str());
    return 1;
  }
  // A short write (a full disk) must not pass for a short recording.
  const bool written = sf_writef_float(f, rec.samples.data(), sf_count_t(got)) == sf_count_t(got);
  // sf_close comes first in the condition, so the file is closed even after a short write, and an
  // error while closing counts as well.
  if (sf_close(f) != 0 || !written) {
    std::fprintf(stderr, "nuvro-audio-record: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("device=%u first_sample_time=%.0f frames=%llu\n", id, rec.firstSampleTime.load(),
              static_cast<unsigned long long>(got));
  // A full recording or one ended by a signal succeeds. 2 means the deadline passed first; the
  // shorter file is still written. Errors above return 1.
  return got == want || stopRequested != 0 ? 0 : 2;
}
