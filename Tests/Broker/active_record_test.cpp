#include "Broker/active_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kCap = "/nuvro-cap-0123456789abcdef";
constexpr const char* kOut = "/nuvro-out-0123456789abcdef";
const std::string kBrokerLine =
    R"({"schema":1,"ring_abi":2,"cap_shm":"/nuvro-cap-0123456789abcdef","out_shm":"/nuvro-out-0123456789abcdef"})"
    "\n";

TEST(ActiveRecordBuild, PrintsTheOneLineRecord) {
  char buf[256];
  const int n = nv_active_json_build(buf, sizeof buf, 2, kCap, kOut);
  ASSERT_EQ(n, 106);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), kBrokerLine);
}

TEST(ActiveRecordBuild, RefusesALineWithoutRoomForItsNul) {
  char buf[107];
  EXPECT_EQ(nv_active_json_build(buf, 106, 2, kCap, kOut), -1) << "exactly the line, no NUL";
  EXPECT_EQ(nv_active_json_build(buf, 107, 2, kCap, kOut), 106);
  EXPECT_EQ(nv_active_json_build(buf, 0, 2, kCap, kOut), -1);
  EXPECT_EQ(nv_active_json_build(nullptr, 107, 2, kCap, kOut), -1);
  EXPECT_EQ(nv_active_json_build(buf, 107, 2, nullptr, kOut), -1);
  EXPECT_EQ(nv_active_json_build(buf, 107, 2, kCap, nullptr), -1);
}

struct Parsed {
  int rc = 0;
  uint32_t abi = 0xDEAD;
  std::string cap;
  std::string out;
};

Parsed parse(const std::string& text, size_t capSize = 64, size_t outSize = 64) {
  Parsed p;
  char cap[64] = "";
  char out[64] = "";
  p.rc = nv_active_json_parse(text.data(), text.size(), &p.abi, cap, capSize, out, outSize);
  p.cap = cap;
  p.out = out;
  return p;
}

TEST(ActiveRecordParse, ReadsBackTheBrokersLine) {
  const Parsed p = parse(kBrokerLine);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.abi, 2u);
  EXPECT_EQ(p.cap, kCap);
  EXPECT_EQ(p.out, kOut);
}

TEST(ActiveRecordParse, AcceptsAndRefusesByTheScannerRules) {
  struct Row {
    const char* what;
    std::string text;
    int want;
  };
  const std::string tail = R"(,"cap_shm":"/c","out_shm":"/o"})";
  const Row rows[] = {
      {"blank after the schema colon", R"({"schema": 1,"ring_abi":2)" + tail, 0},
      {"plus sign", R"({"schema":+1,"ring_abi":2)" + tail, 0},
      {"schema 2", R"({"schema":2,"ring_abi":2)" + tail, -1},
      {"schema 2^32+1 keeps its low 32 bits", R"({"schema":4294967297,"ring_abi":2)" + tail, 0},
      {"schema -1 wraps, not 1", R"({"schema":-1,"ring_abi":2)" + tail, -1},
      {"schema without digits", R"({"schema":"1","ring_abi":2)" + tail, -1},
      {"no schema", R"({"ring_abi":2)" + tail, -1},
      {"no ring_abi", R"({"schema":1)" + tail, -1},
      {"blank before the cap quote", R"({"schema":1,"ring_abi":2,"cap_shm": "/c","out_shm":"/o"})",
       -1},
      {"empty cap name", R"({"schema":1,"ring_abi":2,"cap_shm":"","out_shm":"/o"})", -1},
      {"no out name", R"({"schema":1,"ring_abi":2,"cap_shm":"/c"})", -1},
      {"unterminated out name", R"({"schema":1,"ring_abi":2,"cap_shm":"/c","out_shm":"/o)", -1},
      {"truncated line", kBrokerLine.substr(0, 60), -1},
      {"members in any order", R"({"out_shm":"/o","cap_shm":"/c","ring_abi":2,"schema":1})", 0},
      {"empty text", "", -1},
  };
  for (const Row& row : rows)
    EXPECT_EQ(parse(row.text).rc, row.want) << row.what << ": " << row.text;
}

TEST(ActiveRecordParse, FirstOccurrenceOfAKeyWins) {
  // A repeated key: the plain substring search stops at the first one.
  const Parsed p = parse(R"({"schema":2,"schema":1,"ring_abi":2,"cap_shm":"/c","out_shm":"/o"})");
  EXPECT_EQ(p.rc, -1);
}

TEST(ActiveRecordParse, RingAbiIsReportedWhateverItsValue) {
  const Parsed p = parse(R"({"schema":1,"ring_abi":7,"cap_shm":"/c","out_shm":"/o"})");
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.abi, 7u);
}

TEST(ActiveRecordParse, NamesMustBeShorterThanTheirBuffers) {
  const size_t len = std::strlen(kCap);  // 27
  EXPECT_EQ(parse(kBrokerLine, len, 64).rc, -1) << "a name as long as the buffer";
  EXPECT_EQ(parse(kBrokerLine, 64, len).rc, -1);
  EXPECT_EQ(parse(kBrokerLine, len + 1, len + 1).rc, 0);
}

TEST(ActiveRecordParse, KeepsWhatWasFilledBeforeAFailure) {
  const Parsed p = parse(R"({"schema":1,"ring_abi":2,"cap_shm":"/c"})");
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.abi, 2u);
  EXPECT_EQ(p.cap, "/c");
  EXPECT_EQ(p.out, "");
}

TEST(ActiveRecordParse, TextLengthLimitAndEmbeddedNul) {
  std::string padded = kBrokerLine;
  padded.resize(511, ' ');
  EXPECT_EQ(parse(padded).rc, 0) << "511 bytes are accepted";
  padded.resize(512, ' ');
  EXPECT_EQ(parse(padded).rc, -1) << "512 bytes are refused";

  std::string cut = R"({"schema":1,"ring_abi":2,"cap_shm":"/c")";
  cut.push_back('\0');
  cut += R"(,"out_shm":"/o"})";
  EXPECT_EQ(parse(cut).rc, -1) << "an embedded NUL ends the text";

  uint32_t abi = 0;
  char cap[64];
  char out[64];
  EXPECT_EQ(nv_active_json_parse(nullptr, 0, &abi, cap, 64, out, 64), -1);
  EXPECT_EQ(
      nv_active_json_parse(kBrokerLine.c_str(), kBrokerLine.size(), nullptr, cap, 64, out, 64), -1);
  EXPECT_EQ(
      nv_active_json_parse(kBrokerLine.c_str(), kBrokerLine.size(), &abi, nullptr, 64, out, 64),
      -1);
  EXPECT_EQ(
      nv_active_json_parse(kBrokerLine.c_str(), kBrokerLine.size(), &abi, cap, 64, nullptr, 64),
      -1);
}

}  // namespace
