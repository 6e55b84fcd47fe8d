// The pieces under the server and the client: Core Foundation values and their wire form,
// hostile control messages, devices.json, and the shared-memory ring at its wrap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "Platform/Audio/Base/cf_types.h"
#include "Platform/Audio/Base/io_ring.h"
#include "Platform/Audio/Base/wire.h"
#include "Platform/Audio/Server/device_config.h"

namespace nv::audio {
namespace {

TEST(CFValues, NumbersConvertAsThePlatformDoes) {
  int32_t i = -7;
  CFHolder n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i));
  double d = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(n.get()), kCFNumberFloat64Type, &d));
  EXPECT_EQ(d, -7.0);
  double half = 2.5;
  // 2.5 has no exact integer form, so the call returns false and yet stores the truncated 2. A
  // caller has to go by the return value, not by whether the output changed.
  CFHolder f(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  int32_t out = 0;
  EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(f.get()), kCFNumberSInt32Type, &out));  // inexact
  EXPECT_EQ(out, 2);
  CFHolder s(cfString("x"));
  // out still holds 2 from the conversion above; the new value makes a stray write visible.
  out = 99;
  EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(s.get()), kCFNumberSInt32Type, &out));
  EXPECT_EQ(out, 99);  // a non-number leaves the output alone
  EXPECT_EQ(CFGetTypeID(&out), 0u);  // a pointer that is no object
}

TEST(CFValues, StringsCopyOnlyWhenTheyFit) {
  CFHolder s(cfString("com.nuvro.device.mic"));
  // The string has 20 characters and needs 21 bytes with its terminator, so 8 are too few and 32
  // are enough. On refusal the buffer must keep its old text rather than receive a cut-off copy.
  char small[8] = "keep";
  EXPECT_FALSE(CFStringGetCString(static_cast<CFStringRef>(s.get()), small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_STREQ(small, "keep");
  char big[32];
  EXPECT_TRUE(CFStringGetCString(static_cast<CFStringRef>(s.get()), big, sizeof big, kCFStringEncodingUTF8));
  EXPECT_STREQ(big, "com.nuvro.device.mic");
}

TEST(CFValues, UuidConstantsAreSharedAndCompareWithParsedStrings) {
  CFUUIDRef a = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                               0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  CFUUIDRef b = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                               0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  // This compares pointers: the same sixteen bytes must give the same object. The parsed UUID
  // below is a separate value and is compared by content with CFEqual, which also shows that
  // lower-case digits are accepted.
  EXPECT_EQ(a, b);
  CFHolder text(cfString("443abab8-e7b3-491a-b985-beb9187030db"));
  CFHolder parsed(CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(text.get())));
  EXPECT_TRUE(CFEqual(a, parsed.get()));
  // Among the refused forms are one without hyphens, one ending in X, which is no hex digit, and
  // one with 37 characters instead of 36.
  for (const char* bad : {"", "443ABAB8E7B3491AB985BEB9187030DB", "443ABAB8-E7B3-491A-B985-BEB9187030DX",
                          "443ABAB8-E7B3-491A-B985-BEB9187030DB0"}) {
    CFHolder t(cfString(bad));
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(t.get())), nullptr) << bad;
  }
  CFRelease(a);  // constants survive a release
  EXPECT_EQ(CFGetTypeID(a), CFUUIDGetTypeID());
}

TEST(CFValues, DictionariesRoundTripThroughTheirWireForm) {
  int32_t one = 1;
  CFHolder k1(cfString("private")), v1(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
  // The quotes inside the value have to survive JSON escaping.
  CFHolder k2(cfString("name")), v2(cfString("Agg \"quoted\""));
  const void* keys[] = {k1.get(), k2.get()};
  const void* values[] = {v1.get(), v2.get()};
  CFHolder dict(CFDictionaryCreate(nullptr, keys, values, 2, nullptr, nullptr));
  const nlohmann::json j = cfToJson(dict.get());
  // Going through dump() and parse() makes the value pass through real text, as it would between
  // two processes, instead of handing over the json object in memory.
  CFHolder back(cfFromJson(nlohmann::json::parse(j.dump())));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_TRUE(CFEqual(dict.get(), back.get()));
  // k1 is not the key object stored in back, so the lookup succeeds only if keys are compared by
  // content, even though the dictionary was created with null callbacks.
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(static_cast<CFDictionaryRef>(back.get()), k1.get()), v1.get()));
}

TEST(CFValues, MalformedWireValuesGiveNoObject) {
  // 4294967296 is 2^32 and does not fit an i32. The two "d" cases hold a pair without a value and
  // a pair whose value has an unknown tag: one bad element makes the whole dictionary fail. An
  // object with two tags is ambiguous and is refused too.
  for (const char* text : {"null", "5", "{}", R"({"s":1})", R"({"i32":4294967296})", R"({"d":[[{"s":"k"}]]})",
                           R"({"d":[[{"s":"k"},{"zz":1}]]})", R"({"s":"a","i32":1})", R"({"u":"nope"})"}) {
    EXPECT_EQ(cfFromJson(nlohmann::json::parse(text)), nullptr) << text;
  }
}

TEST(WireMessages, HostilePacketsAreRefusedWithoutCrashing) {
  int sv[2];
  // SOCK_SEQPACKET keeps packet boundaries, so each send below is matched by exactly one
  // recvMessage() and no junk is left over for the next round.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // The fixed seed produces the same packets on each run, so a failing round number can be
  // reproduced.
  std::mt19937 gen(3);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 299. The empty packet matters because receiving it looks the same as a
    // closed peer, which is why the check below allows 0 for it.
    std::string junk(size_t(gen() % 300), '\0');
    for (auto& c : junk) c = char(gen());
    if (round % 3 == 0) junk = "[1,2,3]";  // JSON, but not an object
    ASSERT_EQ(::send(sv[0], junk.data(), junk.size(), 0), ssize_t(junk.size()));
    nlohmann::json m;
    std::vector<int> fds;
    const int r = wire::recvMessage(sv[1], &m, &fds);
    // Rounds 0, 3, 6 and so on send a valid JSON array; it is neither empty nor an object, so only
    // -1 passes there.
    EXPECT_TRUE(r == -1 || (r == 0 && junk.empty()) || (r == 1 && m.is_object())) << round;
    EXPECT_TRUE(fds.empty());
  }
  // A well-formed message with a descriptor arrives whole.
  ASSERT_EQ(wire::sendMessage(sv[0], {{"op", "x"}}, std::vector<int>{sv[0]}), 0);
  nlohmann::json m;
  std::vector<int> fds;
  ASSERT_EQ(wire::recvMessage(sv[1], &m, &fds), 1);
  EXPECT_EQ(m["op"], "x");
  // The received descriptor is a second reference to the sv[0] socket. Both have to be closed
  // before the other end sees the peer as gone, which the last recvMessage() expects.
  ASSERT_EQ(fds.size(), 1u);
  ::close(fds[0]);
  ::close(sv[0]);
  EXPECT_EQ(wire::recvMessage(sv[1], &m, &fds), 0);  // peer closed
  ::close(sv[1]);
}

TEST(WireMessages, ValuesDecodeOnlyInTheirShape) {
  wire::Value v;
  v.kind = wire::Kind::Asbd;
  v.asbd = {48000.0, kAudioFormatLinearPCM, 9, 4, 1, 4, 1, 32, 0};
  auto back = wire::decodeValue(wire::encodeValue(v));
  ASSERT_TRUE(back);
  // The byte comparison covers every field of the format, including the reserved one.
  EXPECT_EQ(std::memcmp(&back->asbd, &v.asbd, sizeof v.asbd), 0);
  // For u32, -1 and 2^32 lie just outside the range at either end. The rest have too few numbers,
  // an unknown or missing tag, or text where a number belongs; each must give no value rather than
  // a partly filled one.
  for (const char* text : {R"({"t":"u32","v":[-1]})", R"({"t":"u32","v":[4294967296]})", R"({"t":"asbd","v":[1,2]})",
                           R"({"t":"cust","v":[[1,2]]})", R"({"t":"what","v":1})", R"({"v":1})", R"({"t":"f64","v":"x"})"}) {
    EXPECT_FALSE(wire::decodeValue(nlohmann::json::parse(text))) << text;
  }
  EXPECT_FALSE(wire::decodeAddress(nlohmann::json::parse("[1,2]")));
  EXPECT_FALSE(wire::getU32(nlohmann::json::parse(R"({"obj":-3})"), "obj"));
}

// One row of the table. name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores; errorPart is looked at only when ok is false.
struct ConfigCase {
  const char* name;
  const char* text;
  bool ok;
  const char* errorPart;
};

class DevicesConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DevicesConfigTest, ParsesOrRefusesWholeFile) {
  server::DevicesConfig cfg;
  std::string error;
  const bool ok = server::parseDevicesConfig(GetParam().text, &cfg, &error);
  EXPECT_EQ(ok, GetParam().ok) << error;
  if (!GetParam().ok) {
    // The message has to contain the expected part, so a row cannot pass by being refused for some
    // other reason.
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
  }
}

// Each refused row breaks a single rule, which ties its message to that rule. Tone is a valid
// source type but not a sink type, hence the output row.
INSTANTIATE_TEST_SUITE_P(
    Table, DevicesConfigTest,
    ::testing::Values(
        ConfigCase{"Empty", "{}", true, ""},
        ConfigCase{"Full", R"({"default_input":"m","devices":[{"uid":"m","transport":"bluetooth","rate":44100,
           "channels":2,"buffer_frames":512,"source":{"type":"noise","seed":4}},
           {"uid":"o","direction":"output","sink":{"type":"none"}}]})", true, ""},
        ConfigCase{"NotObject", "[]", false, "not a JSON object"},
        ConfigCase{"NoUid", R"({"devices":[{"name":"x"}]})", false, "without a uid"},
        ConfigCase{"DuplicateUid", R"({"devices":[{"uid":"a"},{"uid":"a"}]})", false, "duplicate uid a"},
        ConfigCase{"BadTransport", R"({"devices":[{"uid":"a","transport":"firewire"}]})", false, "transport"},
        ConfigCase{"ZeroChannels", R"({"devices":[{"uid":"a","channels":0}]})", false, "channels"},
        ConfigCase{"RateTooLow", R"({"devices":[{"uid":"a","rate":100}]})", false, "rate"},
        ConfigCase{"WavWithoutPath", R"({"devices":[{"uid":"a","source":{"type":"wav"}}]})", false, "path"},
        ConfigCase{"OutputWithToneSink", R"({"devices":[{"uid":"a","direction":"output","sink":{"type":"tone"}}]})",
                   false, "unknown sink type"},
        ConfigCase{"DefaultNotString", R"({"default_input":3})", false, "default_input"}),
    [](const auto& param) { return std::string(param.param.name); });

// Only the uid is given, so these values are what a short entry in devices.json means; the name
// falls back to the uid.
TEST(DevicesConfig, DefaultsOfAnEntry) {
  server::DevicesConfig cfg;
  std::string error;
  ASSERT_TRUE(server::parseDevicesConfig(R"({"devices":[{"uid":"m"}]})", &cfg, &error));
  ASSERT_EQ(cfg.devices.size(), 1u);
  const auto& d = cfg.devices[0];
  EXPECT_EQ(d.name, "m");
  EXPECT_TRUE(d.input);
  EXPECT_EQ(d.transport, kAudioDeviceTransportTypeBuiltIn);
  EXPECT_EQ(d.rate, 48000.0);
  EXPECT_EQ(d.channels, 1u);
  EXPECT_EQ(d.kind, "silence");
}

TEST(IoRing, FramesWrapAroundTheRingEndAndAMappedCopySeesThem) {
  IoRing ring;
  // Two input channels and one output channel: the input buffers below hold 2 * 480 floats, the
  // output ones 480.
  ASSERT_TRUE(ring.create(2, 1, 480, 48000.0));
  const uint32_t cap = ring.header()->capacityFrames;
  std::vector<float> in(2 * 480);
  // Each sample is different and none is zero, so a lost, swapped or repeated frame shows up in
  // the comparison.
  for (size_t k = 0; k < in.size(); ++k) in[k] = float(k) + 0.5f;
  // The time lies almost five laps in, so the ring has to reduce it by its capacity: the first
  // frame lands at cap - 100 and frame 100 at position 0.
  const uint64_t t = 5 * uint64_t(cap) - 100;  // 100 frames before the end, 380 after
  ring.writeInput(t, in.data(), 480);
  ring.publishCycle(t + 480, 123);
  IoRing other;
  // The duplicate gives the second mapping a descriptor of its own, so ring keeps the one it
  // created. Both objects then see the same memory, as two processes would.
  ASSERT_TRUE(other.map(::dup(ring.fd())));
  std::vector<float> out(2 * 480);
  other.readInput(t, out.data(), 480);
  EXPECT_EQ(out, in);
  // The header is shared as well: publishCycle() moved the end of valid input to t + 480 and
  // raised seq from 0 to 1.
  EXPECT_EQ(other.header()->inputEnd.load(), t + 480);
  EXPECT_EQ(other.header()->seq.load(), 1u);
  // Output written by the other side comes back the same way.
  std::vector<float> mono(480, 0.25f);
  other.writeOutput(t, mono.data(), 480);
  std::vector<float> back(480);
  ring.readOutput(t, back.data(), 480);
  EXPECT_EQ(back, mono);
}

TEST(IoRing, ForeignOrShortMemoryIsNotMapped) {
  int fd = ::memfd_create("not-a-ring", 0);
  ASSERT_GE(fd, 0);
  // Growing an empty memfd fills it with zeros, so the size is plausible but the header is not.
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  IoRing ring;
  EXPECT_FALSE(ring.map(fd));  // zero magic; the descriptor is closed by map
  EXPECT_FALSE(ring.map(-1));
  IoRing bad;
  // A ring for zero frames a buffer and one with 1000 channels are refused at creation.
  EXPECT_FALSE(bad.create(1, 0, 0, 48000.0));
  EXPECT_FALSE(bad.create(1000, 0, 480, 48000.0));
}

}  // namespace
}  // namespace nv::audio
