// The A/B player: blobs to buffers, and playback on a real audio server whose default output
// device writes what it plays to a WAV file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "App/Diagnostics/HalABPreviewPlayer.h"
#include "audio_server_fixture.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytesOf(const std::vector<float>& samples) {
  std::vector<uint8_t> b(samples.size() * 4);
  std::memcpy(b.data(), samples.data(), b.size());
  return b;
}

TEST(ABPreviewBufferFromBlob, OnlyWholeTakesOfAtMostFifteenSecondsBecomeBuffers) {
  struct Case {
    size_t bytes;
    std::optional<size_t> frames;
  } cases[] = {
      {0, std::nullopt},
      {3, std::nullopt},
      {4, 1},
      {7, std::nullopt},  // a torn sample is not a take
      {8, 2},
      {size_t(kABPreviewMaxFrames) * 4, kABPreviewMaxFrames},
      {size_t(kABPreviewMaxFrames) * 4 + 4, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob(c.bytes, 0);
    const auto buffer = abPreviewBuffer(blob);
    ASSERT_EQ(buffer.has_value(), c.frames.has_value()) << c.bytes;
    if (buffer) {
      EXPECT_EQ((*buffer)->size(), *c.frames) << c.bytes;
    }
  }
  const auto samples = abPreviewBuffer(bytesOf({0.5f, -0.25f, 1e-7f}));
  ASSERT_TRUE(samples);
  EXPECT_EQ(**samples, (std::vector<float>{0.5f, -0.25f, 1e-7f}));
}

TEST(ABPreviewPlayerPosition, StartOffsetWrapsAndStopKeepsTheLastStart) {
  ABPreviewPlayer player;  // no output: the position is where playback started
  const ABPreviewBuffer take = std::make_shared<const std::vector<float>>(48000, 0.1f);
  struct Case {
    uint32_t start;
    uint32_t at;
  } cases[] = {{0, 0}, {2000, 2000}, {50000, 2000}, {48000, 0}, {47999, 47999}};
  for (const Case& c : cases) {
    player.loop(take, c.start);
    EXPECT_EQ(player.currentOffset(), c.at) << c.start;
  }
  player.loop(take, 1234);
  player.stop();
  EXPECT_EQ(player.currentOffset(), 1234u);
  player.loop(std::make_shared<const std::vector<float>>(), 99);
  EXPECT_EQ(player.currentOffset(), 0u);
}

class ABPreviewPlayerOnServer : public audio::test::AudioServerTest {};

// Waits until the played position has gone back to the take's start `wraps` times.
bool waitForWraps(HalABPreviewPlayer& player, int wraps) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  uint32_t last = player.currentOffset();
  while (wraps > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    const uint32_t now = player.currentOffset();
    if (now < last) --wraps;
    last = now;
  }
  return wraps == 0;
}

// The two versions of a take hold values that name their version and frame, never zero (zeros
// are the device's own silence).
float rawAt(size_t i, size_t n) { return 0.1f + 0.8f * float(i) / float(n); }
float cleanedAt(size_t i, size_t n) { return -rawAt(i, n); }

// With no output device nothing reads a take once the next replaces it, so the player keeps
// only the one it plays (a take is up to ~5.8 MB).
TEST_F(ABPreviewPlayerOnServer, WithoutAnOutputDeviceOnlyThePlayingTakeIsKept) {
  writeDevices({{"devices", nlohmann::json::array()}});
  startServer();
  HalABPreviewPlayer player;
  std::vector<std::weak_ptr<const std::vector<float>>> takes;
  for (int i = 0; i < 4; ++i) {
    const auto take = abPreviewBuffer(bytesOf(std::vector<float>(4800, 0.5f)));
    ASSERT_TRUE(take);
    takes.push_back(*take);
    player.loop(*take, 0);
    EXPECT_FALSE(player.running());
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(takes[i].expired()) << "take " << i << " is still held";
  EXPECT_FALSE(takes[3].expired()) << "the playing take is kept";
  player.stop();
  EXPECT_TRUE(takes[3].expired()) << "a stopped player holds no take";
  EXPECT_EQ(stopServer(), 0);
}

TEST_F(ABPreviewPlayerOnServer, LoopsTheTakeAndAFlipContinuesTheOtherVersionAtTheSameFrame) {
  const auto outDir = sys.root() / "var" / "out";
  std::filesystem::create_directories(outDir);
  std::filesystem::permissions(outDir, std::filesystem::perms::all);
  writeDevices({{"default_output", "spk"},
                {"devices",
                 {{{"uid", "spk"},
                   {"name", "Speakers"},
                   {"direction", "output"},
                   {"channels", 2},
                   {"sink", {{"type", "wav"}, {"path", "/var/out/spk.wav"}}}}}}});
  startServer();

  constexpr size_t n = 4800;  // 0.1 s, so the take loops several times
  std::vector<float> raw(n), cleaned(n);
  std::map<float, std::pair<bool, size_t>> decode;  // value -> (cleaned, frame)
  for (size_t i = 0; i < n; ++i) {
    raw[i] = rawAt(i, n);
    cleaned[i] = cleanedAt(i, n);
    decode[raw[i]] = {false, i};
    decode[cleaned[i]] = {true, i};
  }
  ASSERT_EQ(decode.size(), 2 * n);
  const auto before = abPreviewBuffer(bytesOf(raw));
  const auto after = abPreviewBuffer(bytesOf(cleaned));
  ASSERT_TRUE(before && after);

  uint32_t flipAt = 0;
  {
    HalABPreviewPlayer player;
    player.loop(*before, 0);
    ASSERT_TRUE(player.running());
    // Counted in loops the server has played, not in wall time: a busy machine may run it late.
    ASSERT_TRUE(waitForWraps(player, 2)) << "the raw version loops";
    // The flip as the session makes it.
    flipAt = player.currentOffset();
    player.loop(*after, flipAt);
    ASSERT_TRUE(waitForWraps(player, 2)) << "the cleaned version loops";
    player.stop();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(stopServer(), 0);  // closes the file

  int channels = 0;
  const std::vector<float> out = readWav((outDir / "spk.wav").string(), &channels);
  ASSERT_EQ(channels, 2);
  std::vector<std::pair<bool, size_t>> played;
  for (size_t k = 0; k + 1 < out.size(); k += 2) {
    ASSERT_EQ(out[k], out[k + 1]) << "both channels carry the take";
    if (out[k] == 0.0f) continue;
    const auto it = decode.find(out[k]);
    ASSERT_NE(it, decode.end()) << "a sample of neither version at " << k;
    played.push_back(it->second);
  }
  ASSERT_GT(played.size(), 3 * n) << "the take loops";
  EXPECT_EQ(played.front(), std::make_pair(false, size_t(0)));
  size_t flips = 0, rawFrames = 0;
  for (size_t k = 1; k < played.size(); ++k) {
    ASSERT_EQ(played[k].second, (played[k - 1].second + 1) % n)
        << "a jump in the take at output frame " << k;
    if (played[k].first != played[k - 1].first) {
      ++flips;
      EXPECT_TRUE(played[k].first) << "raw to cleaned, never back";
    }
    if (!played[k].first) ++rawFrames;
  }
  EXPECT_EQ(flips, 1u);
  EXPECT_GT(rawFrames, n) << "the raw version looped before the flip";
  EXPECT_LT(flipAt, n);
}

}  // namespace
}  // namespace nv::app
