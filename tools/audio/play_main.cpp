// nuvro-audio-play: plays a WAV file once on an output device (default: the default output).
#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "device_lookup.h"

namespace at = nv::audio::tools;

namespace {

// Shared by main and the IOProc. main fills samples and channels before the device starts and
// leaves them alone afterwards; from then on only frames changes, and only the IOProc writes it.
// channels must not be 0, because the IOProc divides by it.
struct Playback {
  std::vector<float> samples;  // interleaved at the device's channel count
  UInt32 channels = 1;
  std::atomic<uint64_t> frames{0};  // frames handed out so far
};

OSStatus playProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList* out, const AudioTimeStamp*, void* data) {
  auto* p = static_cast<Playback*>(data);
  if (out == nullptr || out->mNumberBuffers == 0) return 0;
  const uint64_t total = p->samples.size() / p->channels;
  const uint64_t at = p->frames.load(std::memory_order_relaxed);
  // Takes what the buffer holds or what is left, whichever is less. With two channels, 4096 bytes
  // hold 512 frames; if only 200 remain, n is 200, and after that 0.
  const uint64_t n = std::min<uint64_t>(out->mBuffers[0].mDataByteSize / (4 * p->channels), total - at);
  std::memcpy(out->mBuffers[0].mData, p->samples.data() + at * p->channels, n * p->channels * 4);
  // Stored after the copy with release order, so main's acquire load counts only frames that have
  // already been copied.
  p->frames.store(at + n, std::memory_order_release);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Play a WAV file on an audio output device"};
  std::string device, in;
  app.add_option("-d,--device", device, "device UID or name (default: the default output)");
  app.add_option("-i,--in", in, "WAV file to play")->required();
  CLI11_PARSE(app, argc, argv);

  const AudioObjectID id = at::findDevice(device, false);
  if (id == 0) {
    std::fprintf(stderr, "nuvro-audio-play: no such output device\n");
    return 1;
  }
  Playback pb;
  pb.channels = at::channels(id, false);
  if (pb.channels == 0) {
    std::fprintf(stderr, "nuvro-audio-play: device %u has no output\n", id);
    return 1;
  }
  // libsndfile wants this structure cleared before a file is opened for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(in.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "nuvro-audio-play: cannot read %s\n", in.c_str());
    return 1;
  }
  std::vector<float> raw(size_t(info.frames) * size_t(info.channels));
  // May return fewer frames than the header announced, so everything below counts with got.
  const sf_count_t got = sf_readf_float(f, raw.data(), info.frames);
  sf_close(f);
  // Each device channel takes the file's channel of the same number, or its last one.
  pb.samples.assign(size_t(got) * pb.channels, 0.0f);
  // A mono file thus plays on both channels of a stereo device, while a one-channel device gets
  // only the first channel of a stereo file.
  for (sf_count_t n = 0; n < got; ++n)
    for (UInt32 c = 0; c < pb.channels; ++c)
      pb.samples[size_t(n) * pb.channels + c] = raw[size_t(n) * size_t(info.channels) + std::min<size_t>(c, size_t(info.channels) - 1)];
  // The IOProc keeps a pointer to pb, so pb must outlive it.
  AudioDeviceIOProcID proc = nullptr;
  OSStatus st = AudioDeviceCreateIOProcID(id, playProc, &pb, &proc);
  if (st == 0) st = AudioDeviceStart(id, proc);
  if (st != 0) {
    std::fprintf(stderr, "nuvro-audio-play: cannot start device %u (%d)\n", id, st);
    return 1;
  }
  // The wait is bounded in case the device stops calling the IOProc. At 48000 Hz, 144000 frames
  // last 3 seconds, so the loop gives up after 8.
  const double seconds = double(got) / at::nominalRate(id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 5);
  while (pb.frames.load(std::memory_order_acquire) < uint64_t(got) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Let the last buffers leave the device before stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stopped first, then unregistered, both before pb goes out of scope.
  AudioDeviceStop(id, proc);
  AudioDeviceDestroyIOProcID(id, proc);
  return 0;
}
