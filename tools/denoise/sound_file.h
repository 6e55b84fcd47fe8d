// Sound files for the command-line tools: read any file libsndfile understands into floats,
// fold its channels to mono, and write 32-bit float mono WAV. Blocking I/O, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Writes mono 32-bit float WAV at `rate`. false with a reason on any failure.
bool writeMonoWav(const std::filesystem::path& path, const std::vector<float>& samples,
                  uint32_t rate, std::string* error);

}  // namespace nv::sound
