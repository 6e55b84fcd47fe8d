/*
 * Copies a blob of packed floats into an immutable shared buffer, and tracks loop length and start
 * frame without rendering sound.
 */
#include "App/Diagnostics/ABPreviewPlayer.h"

#include <cstring>

namespace nv::app {

std::optional<ABPreviewBuffer> abPreviewBuffer(const std::vector<uint8_t>& blob) {
  if (blob.empty() || blob.size() % sizeof(float) != 0) return std::nullopt;
  const size_t frames = blob.size() / sizeof(float);
  if (frames > kABPreviewMaxFrames) return std::nullopt;
  auto samples = std::make_shared<std::vector<float>>(frames);
  std::memcpy(samples->data(), blob.data(), blob.size());
  return ABPreviewBuffer(std::move(samples));
}

void ABPreviewPlayer::loop(const ABPreviewBuffer& buffer, uint32_t startOffset) {
  loopFrames_ = buffer ? uint32_t(buffer->size()) : 0;
  // The zero test keeps a null or empty buffer away from the modulo; with 48000 frames, a start of
  // 50000 becomes 2000.
  anchorOffset_ = loopFrames_ == 0 ? 0 : startOffset % loopFrames_;
}

uint32_t ABPreviewPlayer::currentOffset() { return anchorOffset_; }

void ABPreviewPlayer::stop() { loopFrames_ = 0; }

}  // namespace nv::app
