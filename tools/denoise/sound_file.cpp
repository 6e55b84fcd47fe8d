#include "sound_file.h"

#include <sndfile.h>

#include <cstring>
#include <memory>
#include <string>

namespace nv::sound {

namespace {

struct SndfileClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileClose>;

// libsndfile reads a file whose data chunk is longer than the file as far as it goes and notes
// "data : <declared> (should be <present>)" in its log; that note is the only sign of it.
bool declaresMoreThanItHolds(SNDFILE* file) {
  char log[8192] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  for (const char* line = log; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::string text(line, end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line));
    if (text.rfind("data", 0) == 0 && text.find("should be") != std::string::npos) return true;
    line = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

}  // namespace

bool readSound(const std::filesystem::path& path, Sound* out, std::string* error) {
  SF_INFO info{};
  SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    *error = sf_strerror(nullptr);
    return false;
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    *error = "no audio channels or no sample rate";
    return false;
  }
  Sound sound;
  sound.truncated = declaresMoreThanItHolds(file.get());
  sound.rate = static_cast<uint32_t>(info.samplerate);
  sound.channels = static_cast<uint32_t>(info.channels);
  // Read in blocks: some formats do not know their length in advance.
  std::vector<float> block(static_cast<size_t>(4096) * sound.channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), 4096);
    if (got <= 0) break;
    sound.samples.insert(sound.samples.end(), block.begin(),
                         block.begin() + static_cast<std::ptrdiff_t>(got) * sound.channels);
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    *error = sf_strerror(file.get());
    return false;
  }
  *out = std::move(sound);
  return true;
}

std::vector<float> toMono(const Sound& sound) {
  const uint64_t frames = sound.frames();
  std::vector<float> mono(frames);
  for (uint64_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (uint32_t c = 0; c < sound.channels; ++c) sum += sound.samples[f * sound.channels + c];
    mono[f] = static_cast<float>(sum / sound.channels);
  }
  return mono;
}

bool writeMonoWav(const std::filesystem::path& path, const std::vector<float>& samples,
                  uint32_t rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndfileHandle file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) {
    *error = sf_strerror(nullptr);
    return false;
  }
  const sf_count_t n = static_cast<sf_count_t>(samples.size());
  if (sf_writef_float(file.get(), samples.data(), n) != n) {
    *error = sf_strerror(file.get());
    return false;
  }
  if (sf_close(file.release()) != 0) {
    *error = "could not finish the file";
    return false;
  }
  return true;
}

}  // namespace nv::sound
