// nuvro-sisdr: prints the SI-SDR of a sound file against a clean reference.
//
//   nuvro-sisdr [--max-lag MS] REFERENCE ESTIMATE
//
// Both are folded to mono; the estimate is converted to the reference's rate when they differ.
// The best alignment within +-MS milliseconds (default 20) is used. Prints one line:
// "SI-SDR <dB> dB (lag <n> samples)".
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "si_sdr.h"
#include "sinc_resampler.h"
#include "sound_file.h"

int main(int argc, char** argv) {
  CLI::App app{"SI-SDR of a file against a clean reference.", "nuvro-sisdr"};
  double maxLagMs = 20.0;
  std::string referencePath;
  std::string estimatePath;
  app.add_option("--max-lag", maxLagMs, "Largest shift searched, in ms (default 20)")
      ->check(CLI::Range(0.0, 1000.0));
  app.add_option("REFERENCE", referencePath, "Clean reference")->required();
  app.add_option("ESTIMATE", estimatePath, "File to judge")->required();
  CLI11_PARSE(app, argc, argv);

  nv::sound::Sound reference, estimate;
  std::string error;
  if (!nv::sound::readSound(referencePath, &reference, &error)) {
    std::fprintf(stderr, "nuvro-sisdr: cannot read %s: %s\n", referencePath.c_str(), error.c_str());
    return 1;
  }
  if (!nv::sound::readSound(estimatePath, &estimate, &error)) {
    std::fprintf(stderr, "nuvro-sisdr: cannot read %s: %s\n", estimatePath.c_str(), error.c_str());
    return 1;
  }
  const std::vector<float> ref = nv::sound::toMono(reference);
  const std::vector<float> est =
      nv::sound::resample(nv::sound::toMono(estimate), estimate.rate, reference.rate);
  const auto maxLag = static_cast<int64_t>(std::llround(maxLagMs * reference.rate / 1000.0));
  const nv::demo::SiSdr result = nv::demo::bestSiSdr(ref, est, maxLag);
  std::printf("SI-SDR %.2f dB (lag %lld samples)\n", result.db, static_cast<long long>(result.lag));
  return 0;
}
