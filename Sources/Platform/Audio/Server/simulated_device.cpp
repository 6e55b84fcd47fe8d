/*
 * Produces the input of simulated capture devices and records the mix of simulated output devices.
 * create() decodes a whole WAV source into memory or opens the WAV sink, so the IO thread touches
 * no file. Each cycle, beginCycle() must fill the shared buffer before readInput() copies it to a
 * client. For output, writeMix() pushes into a ring that drainSink() empties to disk on a thread
 * running between ioThreadStarting() and ioThreadStopped().
 */
#include "Platform/Audio/Server/simulated_device.h"

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace nv::audio::server {

// written and drained are running frame totals, each stored by one thread; their difference is the
// fill level, and only indexing reduces them modulo kFrames.
struct SimulatedDevice::SinkState {
  static constexpr uint64_t kFrames = 1 << 16;  // 1.3 s at 48 kHz of slack for the writer
  SNDFILE* file = nullptr;
  uint32_t channels = 0;
  std::vector<float> ring;
  std::atomic<uint64_t> written{0};  // IO thread
  std::atomic<uint64_t> drained{0};  // writer thread
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> stop{false};
  std::thread writer;
};

SimulatedDevice::SimulatedDevice(const DeviceConfig& config) : config_(config) {}

SimulatedDevice::~SimulatedDevice() {
  // The writer must be joined before the file closes, as it may still be writing.
  ioThreadStopped();
  if (sink_ && sink_->file != nullptr) sf_close(sink_->file);
}

std::unique_ptr<SimulatedDevice> SimulatedDevice::create(const DeviceConfig& config,
                                                         std::string* error) {
  std::unique_ptr<SimulatedDevice> d(new SimulatedDevice(config));
  d->cycle_.assign(size_t(config.bufferFrames) * config.channels, 0.0f);
  // A shift-and-xor generator started at zero stays at zero forever, so seed 0 is replaced by a
  // nonzero constant.
  d->noiseState_ = config.seed == 0 ? 0x9E3779B97F4A7C15ull : config.seed;
  if (config.kind == "wav") d->source_ = Source::Wav;
  if (config.kind == "tone") d->source_ = Source::Tone;
  if (config.kind == "noise") d->source_ = Source::Noise;
  if (config.input && config.kind == "wav") {
    SF_INFO info{};
    SNDFILE* f = sf_open(config.path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
      *error = config.uid + ": cannot read " + config.path;
      return nullptr;
    }
    std::vector<float> raw(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(f, raw.data(), info.frames);
    sf_close(f);
    // A mono file suits any width, as its sample is copied to every channel below; other files
    // must match exactly.
    if (got <= 0 || (info.channels != 1 && uint32_t(info.channels) != config.channels)) {
      *error = config.uid + ": " + config.path + " is empty or has a channel count other than 1 or " +
               std::to_string(config.channels);
      return nullptr;
    }
    if (double(info.samplerate) != config.rate) {
      *error = config.uid + ": " + config.path + " is not at " + std::to_string(int(config.rate)) + " Hz";
      return nullptr;
    }
    d->wavFrames_ = uint64_t(got);
    d->wav_.resize(size_t(got) * config.channels);
    for (uint64_t n = 0; n < d->wavFrames_; ++n)
      for (uint32_t c = 0; c < config.channels; ++c)
        d->wav_[n * config.channels + c] = info.channels == 1 ? raw[n] : raw[n * config.channels + c];
  }
  if (!config.input && config.kind == "wav") {
    auto s = std::make_unique<SinkState>();
    SF_INFO info{};
    info.samplerate = int(config.rate);
    info.channels = int(config.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    s->file = sf_open(config.path.c_str(), SFM_WRITE, &info);
    if (s->file == nullptr) {
      *error = config.uid + ": cannot write " + config.path;
      return nullptr;
    }
    s->channels = config.channels;
    s->ring.assign(SinkState::kFrames * config.channels, 0.0f);
    d->sink_ = std::move(s);
  }
  return d;
}

void SimulatedDevice::ioThreadStarting() {
  // Assigning to a joinable std::thread would terminate the process, so a repeated start returns
  // here.
  if (!sink_ || sink_->writer.joinable()) return;
  sink_->stop.store(false);
  sink_->writer = std::thread([this] { drainSink(); });
}

void SimulatedDevice::ioThreadStopped() {
  if (!sink_ || !sink_->writer.joinable()) return;
  sink_->stop.store(true);
  sink_->writer.join();
  sf_write_sync(sink_->file);
}

void SimulatedDevice::drainSink() {
  SinkState& s = *sink_;
  for (;;) {
    // Read before written: once stop is seen, the pass below still drains all that was pushed
    // before it was set.
    const bool stopping = s.stop.load();
    const uint64_t end = s.written.load(std::memory_order_acquire);
    uint64_t at = s.drained.load(std::memory_order_relaxed);
    while (at < end) {
      const uint64_t idx = at % SinkState::kFrames;
      // Stops at the ring's end so each write is contiguous: from 65000 to 66000 it writes 536
      // frames, then 464 from index 0.
      const uint64_t n = std::min(end - at, SinkState::kFrames - idx);
      sf_writef_float(s.file, s.ring.data() + idx * s.channels, sf_count_t(n));
      at += n;
    }
    s.drained.store(at, std::memory_order_release);
    if (stopping) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Real-time ----

void SimulatedDevice::beginCycle(const IoCycle& cycle) {
  if (!config_.input) return;
  const uint32_t ch = config_.channels;
  const uint32_t n = std::min<uint32_t>(cycle.frames, config_.bufferFrames);
  float* out = cycle_.data();
  if (source_ == Source::Wav && wavFrames_ > 0) {
    // With 1000 frames loaded, sample time 2900 starts at frame 900, and a 480-frame cycle wraps
    // to 0 after 100 frames.
    uint64_t pos = cycle.sampleTime % wavFrames_;
    for (uint32_t k = 0; k < n; ++k) {
      std::memcpy(out + size_t(k) * ch, wav_.data() + pos * ch, ch * sizeof(float));
      if (++pos == wavFrames_) pos = 0;
    }
  } else if (source_ == Source::Tone) {
    const double w = 2.0 * M_PI * config_.frequency / config_.rate;
    for (uint32_t k = 0; k < n; ++k) {
      const float v = float(config_.amplitude * std::sin(w * double(cycle.sampleTime + k)));
      for (uint32_t c = 0; c < ch; ++c) out[size_t(k) * ch + c] = v;
    }
  } else if (source_ == Source::Noise) {
    for (uint32_t k = 0; k < n * ch; ++k) {
      noiseState_ ^= noiseState_ << 13;
      noiseState_ ^= noiseState_ >> 7;
      noiseState_ ^= noiseState_ << 17;
      // The top 53 bits divided by 2^53 give u in [0, 1), which is then scaled to span -amplitude
      // to +amplitude.
      const double u = double(noiseState_ >> 11) * (1.0 / 9007199254740992.0);
      out[k] = float(config_.amplitude * (2.0 * u - 1.0));
    }
  } else {
    std::memset(out, 0, size_t(n) * ch * sizeof(float));
  }
}

void SimulatedDevice::readInput(UInt32, const IoCycle& cycle, float* dst) {
  const uint32_t n = std::min<uint32_t>(cycle.frames, config_.bufferFrames);
  std::memcpy(dst, cycle_.data(), size_t(n) * config_.channels * sizeof(float));
}

void SimulatedDevice::writeMix(const IoCycle& cycle, const float* mix) {
  if (!sink_) return;
  SinkState& s = *sink_;
  const uint64_t at = s.written.load(std::memory_order_relaxed);
  // A full ring drops the whole cycle, since this thread may not wait: with 65280 frames pending,
  // 480 more would make 65760, above 65536. written stays put, so the file closes up over the
  // loss.
  if (at + cycle.frames - s.drained.load(std::memory_order_acquire) > SinkState::kFrames) {
    s.dropped.fetch_add(cycle.frames, std::memory_order_relaxed);
    return;
  }
  for (uint32_t k = 0; k < cycle.frames; ++k) {
    const uint64_t idx = (at + k) % SinkState::kFrames;
    std::memcpy(s.ring.data() + idx * s.channels, mix + size_t(k) * s.channels,
                s.channels * sizeof(float));
  }
  // Published after the copy: the release pairs with the acquire in drainSink(), which then sees
  // complete frames.
  s.written.store(at + cycle.frames, std::memory_order_release);
}

}  // namespace nv::audio::server
