// The end-to-end demo as the README runs it: espeak-ng speech, noise mixed in, cleaned by the
// built-in model; the cleaned file must be measurably closer to the speech than the noisy one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

bool haveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(DemoScript, CleanedSpeechScoresHigherThanNoisy) {
  if (!haveTool("espeak-ng") || !haveTool("sox")) GTEST_SKIP() << "espeak-ng or sox missing";
  char pattern[] = "/tmp/nv-demo-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path work = pattern;
  const std::string cmd = "DEMO_SKIP_BUILD=1 '" NUVRO_DEMO_SCRIPT "' '" NUVRO_BUILD_DIR "' '" +
                          work.string() + "' 2>&1";
  std::string output;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  fs::remove_all(work);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  const std::regex line(R"((noisy|cleaned)[^\n]*SI-SDR (-?[0-9.]+) dB)");
  double noisy = 0.0, cleaned = 0.0;
  int found = 0;
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
    ((*it)[1] == "noisy" ? noisy : cleaned) = std::stod((*it)[2]);
    ++found;
  }
  ASSERT_EQ(found, 2) << output;
  EXPECT_NEAR(noisy, 5.0, 0.5) << output;  // the mix is made at 5 dB
  EXPECT_GT(cleaned, noisy + 2.0) << output;
}

}  // namespace
