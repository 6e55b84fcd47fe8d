// The A/B player on the audio server: one IOProc on the default output device, started with the
// first playback and kept running for the player's life (a stopped player renders silence), as
// the platform's playback engine keeps its engine running.
//
// The output thread never waits for the main thread: the main thread posts each playback as a
// command under a sequence counter, the output thread adopts it at the start of its next cycle,
// and a buffer the output thread may still read is released only after it acknowledged the
// command that replaced it. A flip (currentOffset() then loop() of the other version from that
// offset) continues from the frame the output thread reaches when it adopts the command, so the
// frames rendered between the two calls are not played twice.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "App/Diagnostics/ABPreviewPlayer.h"

namespace nv::app {

class HalABPreviewPlayer final : public ABPreviewPlayer {
 public:
  // `device` 0: the server's default output device, looked up when playback first starts.
  explicit HalABPreviewPlayer(uint32_t device = 0);
  ~HalABPreviewPlayer() override;
  HalABPreviewPlayer(const HalABPreviewPlayer&) = delete;
  HalABPreviewPlayer& operator=(const HalABPreviewPlayer&) = delete;

  void loop(const ABPreviewBuffer& buffer, uint32_t startOffset = 0) override;
  uint32_t currentOffset() override;
  void stop() override;

  // Whether the output device runs the player's IOProc (false when it could not be started).
  bool running() const { return running_; }

  struct Shared;  // state shared with the output thread

 private:
  void startEngine();
  void post(const ABPreviewBuffer& buffer, uint32_t anchor, bool follow);

  std::unique_ptr<Shared> shared_;
  uint32_t device_;
  void* proc_ = nullptr;
  bool running_ = false;
  bool engineTried_ = false;
  uint64_t gen_ = 0;
  ABPreviewBuffer current_;
  std::vector<std::pair<uint64_t, ABPreviewBuffer>> retired_;  // (replaced by gen, buffer)
  // The last live position read, to recognise a flip.
  struct Read {
    uint64_t gen = 0;
    uint32_t offset = 0;
    uint32_t rendered = 0;
  } lastRead_;
};

}  // namespace nv::app
