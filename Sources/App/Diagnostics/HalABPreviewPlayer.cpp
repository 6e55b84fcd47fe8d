#include "App/Diagnostics/HalABPreviewPlayer.h"

#include <algorithm>

#include "Platform/Audio/Client/audio_hardware.h"

namespace nv::app {

struct HalABPreviewPlayer::Shared {
  // The command, written by the main thread under a sequence lock (odd while it writes).
  std::atomic<uint32_t> seq{0};
  std::atomic<uint64_t> cmdGen{0};
  std::atomic<const float*> cmdData{nullptr};
  std::atomic<uint32_t> cmdFrames{0};
  std::atomic<uint32_t> cmdAnchor{0};
  std::atomic<bool> cmdFollow{false};
  std::atomic<uint32_t> cmdRenderedAt{0};
  // Published by the output thread: (frames rendered, low 32 bits) << 32 | next frame, and then
  // the command generation it plays.
  std::atomic<uint64_t> progress{0};
  std::atomic<uint64_t> ackGen{0};
  uint32_t channels = 1;
  // Output thread only.
  uint64_t gen = 0;
  const float* data = nullptr;
  uint32_t frames = 0;
  uint32_t pos = 0;
  uint32_t rendered = 0;
};

namespace {

OSStatus render(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList* out, const AudioTimeStamp*, void* client) {
  auto* s = static_cast<HalABPreviewPlayer::Shared*>(client);
  // Adopt a newer command when one was posted completely.
  const uint32_t seq = s->seq.load(std::memory_order_acquire);
  if ((seq & 1u) == 0) {
    // Acquire loads: a field written by a newer post makes the odd counter of that post visible
    // to the check below.
    const uint64_t gen = s->cmdGen.load(std::memory_order_acquire);
    const float* data = s->cmdData.load(std::memory_order_acquire);
    const uint32_t frames = s->cmdFrames.load(std::memory_order_acquire);
    const uint32_t anchor = s->cmdAnchor.load(std::memory_order_acquire);
    const bool follow = s->cmdFollow.load(std::memory_order_acquire);
    const uint32_t renderedAt = s->cmdRenderedAt.load(std::memory_order_acquire);
    if (s->seq.load(std::memory_order_relaxed) == seq && gen != s->gen) {
      s->gen = gen;
      s->data = data;
      s->frames = frames;
      s->pos = 0;
      if (frames != 0) {
        const uint64_t since = follow ? uint32_t(s->rendered - renderedAt) : 0;
        s->pos = uint32_t((anchor + since) % frames);
      }
    }
  }
  if (out != nullptr) {
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
      AudioBuffer& buf = out->mBuffers[b];
      const UInt32 ch = std::max<UInt32>(buf.mNumberChannels, 1);
      auto* dst = static_cast<float*>(buf.mData);
      const UInt32 n = buf.mDataByteSize / (sizeof(float) * ch);
      uint32_t pos = s->pos;
      for (UInt32 k = 0; k < n; ++k) {
        float v = 0.0f;
        if (s->data != nullptr && s->frames != 0) {
          v = s->data[pos];
          pos = pos + 1 == s->frames ? 0 : pos + 1;
        }
        for (UInt32 c = 0; c < ch; ++c) dst[k * ch + c] = v;
      }
      // Every buffer carries the same frames; the position moves once per cycle.
      if (b + 1 == out->mNumberBuffers) {
        s->pos = pos;
        s->rendered += n;
      }
    }
  }
  s->progress.store((uint64_t(s->rendered) << 32) | s->pos, std::memory_order_release);
  s->ackGen.store(s->gen, std::memory_order_release);
  return 0;
}

}  // namespace

HalABPreviewPlayer::HalABPreviewPlayer(uint32_t device)
    : shared_(std::make_unique<Shared>()), device_(device) {}

HalABPreviewPlayer::~HalABPreviewPlayer() {
  if (proc_ != nullptr) {
    auto* proc = static_cast<AudioDeviceIOProcID>(proc_);
    AudioDeviceStop(device_, proc);
    AudioDeviceDestroyIOProcID(device_, proc);
  }
}

void HalABPreviewPlayer::startEngine() {
  if (engineTried_) return;
  engineTried_ = true;
  if (device_ == 0) {
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultOutputDevice,
                                       kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    UInt32 id = 0;
    UInt32 size = sizeof id;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id) != 0 ||
        id == 0)
      return;  // no output: playback stays silent, as the platform's engine would
    device_ = id;
  }
  AudioDeviceIOProcID proc = nullptr;
  if (AudioDeviceCreateIOProcID(device_, render, shared_.get(), &proc) != 0) return;
  proc_ = reinterpret_cast<void*>(proc);
  running_ = AudioDeviceStart(device_, proc) == 0;
}

void HalABPreviewPlayer::post(const ABPreviewBuffer& buffer, uint32_t anchor, bool follow) {
  Shared& s = *shared_;
  const uint64_t acked = s.ackGen.load(std::memory_order_acquire);
  std::erase_if(retired_, [&](const auto& r) { return r.first <= acked; });
  ++gen_;
  // Without a running IOProc nothing reads the replaced take: it goes now, not at an
  // acknowledgement that never comes.
  if (current_ && running_) retired_.emplace_back(gen_, current_);
  if (!running_) retired_.clear();
  current_ = buffer;
  const uint32_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  // Release stores: none of them becomes visible before the odd counter above.
  s.cmdGen.store(gen_, std::memory_order_release);
  s.cmdData.store(buffer ? buffer->data() : nullptr, std::memory_order_release);
  s.cmdFrames.store(buffer ? uint32_t(buffer->size()) : 0, std::memory_order_release);
  s.cmdAnchor.store(anchor, std::memory_order_release);
  s.cmdFollow.store(follow, std::memory_order_release);
  s.cmdRenderedAt.store(lastRead_.rendered, std::memory_order_release);
  s.seq.store(seq + 2, std::memory_order_release);
}

void HalABPreviewPlayer::loop(const ABPreviewBuffer& buffer, uint32_t startOffset) {
  const bool playing = loopFrames_ != 0;
  const uint64_t playingGen = gen_;
  ABPreviewPlayer::loop(buffer, startOffset);
  startEngine();
  // A flip: the offset is the one just read from the playing version.
  const bool follow = playing && lastRead_.gen == playingGen && lastRead_.offset == startOffset;
  post(loopFrames_ != 0 ? buffer : nullptr, anchorOffset_, follow);
}

uint32_t HalABPreviewPlayer::currentOffset() {
  if (loopFrames_ == 0) return anchorOffset_;
  if (shared_->ackGen.load(std::memory_order_acquire) != gen_) return anchorOffset_;
  const uint64_t progress = shared_->progress.load(std::memory_order_acquire);
  const auto pos = uint32_t(progress & 0xffffffffu);
  lastRead_ = {gen_, pos % loopFrames_, uint32_t(progress >> 32)};
  return lastRead_.offset;
}

void HalABPreviewPlayer::stop() {
  ABPreviewPlayer::stop();
  lastRead_ = {};
  if (proc_ != nullptr) {
    post(nullptr, 0, false);
  } else {
    current_ = nullptr;  // no IOProc was ever made: nothing reads it
  }
}

}  // namespace nv::app
