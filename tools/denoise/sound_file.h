// Sound files for the command-line tools: read any file libsndfile understands into floats,
// whole or in blocks, fold its channels to mono, and write 32-bit float mono WAV, whole or in
// blocks. Blocking I/O, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nv::sound {

struct Sound {
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  // interleaved, frames * channels
  bool truncated = false;      // the header declared more audio than the file holds
  uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// false with a readable reason in *error when the file cannot be opened or decoded, or holds
// no channels or a zero rate. A file cut short is read as far as it goes and marked truncated.
bool readSound(const std::filesystem::path& path, Sound* out, std::string* error);

// The mean over channels of every frame.
std::vector<float> toMono(const Sound& sound);
// The same for a block of interleaved frames, appended to `out`.
void appendMono(std::span<const float> interleaved, uint32_t channels, std::vector<float>& out);

struct SndfileDeleter {
  void operator()(void* file) const;
};

// A sound file read block by block.
class SoundReader {
 public:
  // false with a readable reason, as readSound.
  bool open(const std::filesystem::path& path, std::string* error);
  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  bool truncated() const { return truncated_; }
  // Reads up to `frames` frames into `interleaved` (resized to what was read); false at the end
  // or on a failure, which then sets *error.
  bool read(uint32_t frames, std::vector<float>& interleaved, std::string* error);

 private:
  std::unique_ptr<void, SndfileDeleter> file_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  bool truncated_ = false;
};

// A mono 32-bit float WAV written block by block; finished by close().
class MonoWavWriter {
 public:
  bool open(const std::filesystem::path& path, uint32_t rate, std::string* error);
  bool write(std::span<const float> samples, std::string* error);
  bool close(std::string* error);

 private:
  std::unique_ptr<void, SndfileDeleter> file_;
};

// Writes mono 32-bit float WAV at `rate`. false with a reason on any failure.
bool writeMonoWav(const std::filesystem::path& path, const std::vector<float>& samples,
                  uint32_t rate, std::string* error);

}  // namespace nv::sound
