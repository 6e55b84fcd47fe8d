// Playback of one A/B take: the daemon's audio blobs turned into playable buffers, and a player
// that loops one buffer endlessly and can continue another version of the take from the same
// frame (the raw/cleaned flip).
//
// ABPreviewPlayer itself has no output device: it keeps the position bookkeeping and renders
// nothing (the model's default when no audio server is wired). HalABPreviewPlayer plays on the
// audio server's default output device. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nv::app {

inline constexpr double kABPreviewSampleRate = 48000.0;
inline constexpr uint32_t kABPreviewMaxFrames = 720000;  // 15 s, the daemon's cap

// Mono samples at 48 kHz, never changed once made (the output thread reads them).
using ABPreviewBuffer = std::shared_ptr<const std::vector<float>>;

// The samples of a blob of packed native-endian 32-bit floats. None for an empty blob, one whose
// length is not a whole number of samples, or one longer than kABPreviewMaxFrames: the daemon
// never sends those, so such a blob is not a take.
std::optional<ABPreviewBuffer> abPreviewBuffer(const std::vector<uint8_t>& blob);

class ABPreviewPlayer {
 public:
  virtual ~ABPreviewPlayer() = default;
  // Plays `buffer` from `startOffset` (modulo its length) to its end, then loops it whole until
  // stop() or the next loop().
  virtual void loop(const ABPreviewBuffer& buffer, uint32_t startOffset = 0);
  // The frame inside the looping buffer that plays now; the start offset of the last playback
  // when stopped or before the output has rendered anything of it.
  virtual uint32_t currentOffset();
  virtual void stop();

 protected:
  uint32_t loopFrames_ = 0;    // 0 when nothing plays
  uint32_t anchorOffset_ = 0;  // where the current (or last) playback started
};

}  // namespace nv::app
