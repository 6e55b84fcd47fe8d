/*
 * Reads and writes sound files through libsndfile, with samples as interleaved floats. SoundReader
 * delivers a file block by block and readSound() gathers those blocks into one Sound, which
 * toMono() folds to a single channel. MonoWavWriter goes through open(), write() and close() in
 * that order, and writeMonoWav() runs the three in one call. Both classes own their libsndfile
 * handle through SndfileDeleter, so an early return still closes the file.
 */
#include "sound_file.h"

#include <sndfile.h>

#include <cstring>
#include <memory>
#include <string>

namespace nv::sound {

namespace {

// libsndfile reads a file whose data chunk is longer than the file as far as it goes and notes
// "data : <declared> (should be <present>)" in its log; that note is the only sign of it.
bool declaresMoreThanItHolds(SNDFILE* file) {
  // Zero-filled, so an empty log ends the loop at once. Only the part of the log that fits in the
  // buffer is searched.
  char log[8192] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  for (const char* line = log; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::string text(line, end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line));
    // Both marks must be on the same line: a size note about another chunk does not count as
    // truncation.
    if (text.rfind("data", 0) == 0 && text.find("should be") != std::string::npos) return true;
    line = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

}  // namespace

// The handle is kept as void* so that the header does not need sndfile.h; the cast back happens
// here and in handle().
void SndfileDeleter::operator()(void* file) const { sf_close(static_cast<SNDFILE*>(file)); }

namespace {
SNDFILE* handle(const std::unique_ptr<void, SndfileDeleter>& file) {
  return static_cast<SNDFILE*>(file.get());
}
}  // namespace

bool SoundReader::open(const std::filesystem::path& path, std::string* error) {
  SF_INFO info{};
  file_.reset(sf_open(path.c_str(), SFM_READ, &info));
  // There is no handle to ask after a failed open, so the reason comes from libsndfile's global
  // error, read with a null handle.
  if (!file_) {
    *error = sf_strerror(nullptr);
    return false;
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    *error = "no audio channels or no sample rate";
    // With the handle dropped, a later read() returns false instead of decoding with unusable
    // channel counts.
    file_.reset();
    return false;
  }
  truncated_ = declaresMoreThanItHolds(handle(file_));
  rate_ = static_cast<uint32_t>(info.samplerate);
  channels_ = static_cast<uint32_t>(info.channels);
  return true;
}

bool SoundReader::read(uint32_t frames, std::vector<float>& interleaved, std::string* error) {
  // libsndfile fills frames * channels floats, so the buffer must have full size before the call;
  // afterwards it shrinks to what arrived, which is less in the last block.
  interleaved.resize(static_cast<size_t>(frames) * channels_);
  const sf_count_t got = file_ ? sf_readf_float(handle(file_), interleaved.data(), frames) : 0;
  interleaved.resize(got > 0 ? static_cast<size_t>(got) * channels_ : 0);
  if (got > 0) return true;
  // The end of the file and a failure both return false. Only a failure sets *error, so the caller
  // must pass in an empty string to tell them apart.
  if (file_ && sf_error(handle(file_)) != SF_ERR_NO_ERROR) *error = sf_strerror(handle(file_));
  return false;
}

bool readSound(const std::filesystem::path& path, Sound* out, std::string* error) {
  SoundReader reader;
  if (!reader.open(path, error)) return false;
  Sound sound;
  sound.truncated = reader.truncated();
  sound.rate = reader.rate();
  sound.channels = reader.channels();
  // Read in blocks: some formats do not know their length in advance.
  std::vector<float> block;
  // A separate string, because text already in the caller's *error would look like a failure. *out
  // is assigned only after the whole file has been read.
  std::string failure;
  while (reader.read(4096, block, &failure)) {
    sound.samples.insert(sound.samples.end(), block.begin(), block.end());
  }
  if (!failure.empty()) {
    *error = failure;
    return false;
  }
  *out = std::move(sound);
  return true;
}

void appendMono(std::span<const float> interleaved, uint32_t channels, std::vector<float>& out) {
  if (channels == 0) return;
  // Samples at the end that do not fill a whole frame are ignored. A stereo frame of 0.5 and -0.1
  // becomes 0.2.
  const size_t frames = interleaved.size() / channels;
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (uint32_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out.push_back(static_cast<float>(sum / channels));
  }
}

std::vector<float> toMono(const Sound& sound) {
  std::vector<float> mono;
  mono.reserve(sound.frames());
  appendMono(sound.samples, sound.channels, mono);
  return mono;
}

bool MonoWavWriter::open(const std::filesystem::path& path, uint32_t rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_.reset(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file_) {
    *error = sf_strerror(nullptr);
    return false;
  }
  return true;
}

bool MonoWavWriter::write(std::span<const float> samples, std::string* error) {
  const auto n = static_cast<sf_count_t>(samples.size());
  // A short write counts as a failure too.
  if (!file_ || sf_writef_float(handle(file_), samples.data(), n) != n) {
    *error = file_ ? sf_strerror(handle(file_)) : "not open";
    return false;
  }
  return true;
}

bool MonoWavWriter::close(std::string* error) {
  // release() gives up ownership before sf_close(), otherwise the deleter would close the handle a
  // second time. The result matters because closing completes the file; afterwards the writer is
  // not open, whatever the outcome.
  if (!file_ || sf_close(static_cast<SNDFILE*>(file_.release())) != 0) {
    *error = "could not finish the file";
    return false;
  }
  return true;
}

bool writeMonoWav(const std::filesystem::path& path, const std::vector<float>& samples,
                  uint32_t rate, std::string* error) {
  MonoWavWriter writer;
  // The first failing step ends the chain and leaves its reason in *error; a partly written file
  // stays on disk.
  return writer.open(path, rate, error) && writer.write(samples, error) && writer.close(error);
}

}  // namespace nv::sound
