// nuvro-noise-mix: adds deterministic noise to a speech file at a chosen signal-to-noise ratio.
//
//   nuvro-noise-mix [--snr DB] [--noise KIND[,KIND...]] [--seed N] SPEECH OUT
//
// KIND is white, pink, babble or hum; several kinds are mixed at equal power. OUT is mono 32-bit
// float WAV at the speech file's own rate (channels are folded to mono).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "noise_mix.h"
#include "sound_file.h"

int main(int argc, char** argv) {
  CLI::App app{"Mixes noise into speech at a given SNR, the same for the same seed.",
               "nuvro-noise-mix"};
  double snrDb = 5.0;
  std::vector<std::string> kindNames{"pink", "babble", "hum"};
  uint64_t seed = 1;
  std::string speechPath;
  std::string outPath;
  app.add_option("--snr", snrDb, "Speech-to-noise power ratio in dB (default 5)");
  app.add_option("--noise", kindNames,
                 "Noise kinds: white, pink, babble, hum (default pink,babble,hum)")
      ->delimiter(',');
  app.add_option("--seed", seed, "Seed of the noise (default 1)");
  app.add_option("SPEECH", speechPath, "Clean speech file")->required();
  app.add_option("OUT", outPath, "Noisy output WAV")->required();
  CLI11_PARSE(app, argc, argv);

  std::vector<nv::demo::NoiseKind> kinds;
  for (const std::string& name : kindNames) {
    const auto kind = nv::demo::noiseKindFromName(name);
    if (!kind) {
      std::fprintf(stderr,
                   "nuvro-noise-mix: unknown noise kind \"%s\" (white, pink, babble, hum)\n",
                   name.c_str());
      return 1;
    }
    kinds.push_back(*kind);
  }
  nv::sound::Sound speech;
  std::string error;
  if (!nv::sound::readSound(speechPath, &speech, &error)) {
    std::fprintf(stderr, "nuvro-noise-mix: cannot read %s: %s\n", speechPath.c_str(),
                 error.c_str());
    return 1;
  }
  const std::vector<float> mono = nv::sound::toMono(speech);
  const std::vector<float> noisy = nv::demo::mixAtSnr(mono, kinds, snrDb, speech.rate, seed);
  if (!nv::sound::writeMonoWav(outPath, noisy, speech.rate, &error)) {
    std::fprintf(stderr, "nuvro-noise-mix: cannot write %s: %s\n", outPath.c_str(), error.c_str());
    return 1;
  }
  return 0;
}
