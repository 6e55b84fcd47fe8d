/*
 * Pins down the message encoding and its packet framing without a socket. Values go through encode
 * and decode, or bodies written byte by byte with Body go straight to decode; packets come from
 * forEachPacket or from small header helpers and go to an Assembler, which keeps state from one
 * packet to the next. Descriptors are followed by number all the way, since decode and feed take
 * them over and have to close them on failure too. The last tests cover the value handles
 * themselves.
 */
#include "Platform/Xpc/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace {

using nv::xpc::Object;
namespace wire = nv::xpc::wire;

int devNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Body bytes written by hand, for the cases an honest encoder never produces.
struct Body {
  // Cases that need a wrong version or kind overwrite b[0] or b[1] afterwards; the remaining eight
  // bytes are the id.
  std::vector<uint8_t> b{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // version 1, Message, id 0
  Body& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Least significant byte first: 1000 is appended as E8 03 00 00.
  Body& u32(uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return *this;
  }
  // The length goes first and no terminator follows, so "k" takes five bytes: 01 00 00 00 and the
  // letter.
  Body& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

TEST(XpcWire, EveryTypeRoundTrips) {
  Object m = Object::dictionary();
  m.setString("s", "text");
  m.setString("empty", "");
  m.setBool("t", true);
  m.setBool("f", false);
  m.setInt64("i", std::numeric_limits<int64_t>::min());
  m.setUint64("u", std::numeric_limits<uint64_t>::max());
  m.setDouble("d", -1.5e300);
  m.setDouble("nan", std::nan(""));
  m.setData("data", std::vector<uint8_t>{0, 255, 0});
  m.set("null", Object::null());
  Object a = Object::array();
  a.append(Object::int64(1));
  Object nested = Object::dictionary();
  nested.set("deeper", Object::array());
  a.append(nested);
  m.set("array", a);
  int fd = devNull();
  // The message owns fd from here on, so the test never closes it.
  m.set("fd", Object::adoptFd(fd));

  wire::Encoded e;
  ASSERT_TRUE(wire::encode(wire::Kind::Request, 42, m, &e));
  ASSERT_EQ(e.fds.size(), 1u);
  EXPECT_EQ(e.fds[0], fd);  // borrowed, still the message's
  wire::Decoded d;
  // decode takes over the descriptors it is given. It gets a duplicate, because otherwise both
  // messages would own, and later close, the same number.
  ASSERT_TRUE(wire::decode(e.body, {fcntl(fd, F_DUPFD_CLOEXEC, 0)}, &d));
  EXPECT_EQ(d.kind, wire::Kind::Request);
  EXPECT_EQ(d.id, 42u);
  // Equality has to hold although a NaN differs from itself under == and the two descriptors have
  // different numbers.
  EXPECT_TRUE(d.value.equals(m));
  EXPECT_NE(d.value.get("fd").fdValue(), fd);
  EXPECT_TRUE(std::isnan(d.value.getDouble("nan")));
  // A missing double also reads as NaN, so getDouble alone cannot tell a stored NaN from an absent
  // key.
  EXPECT_TRUE(std::isnan(d.value.getDouble("missing")));
  EXPECT_EQ(d.value.getString("t"), nullptr);  // a member of another type reads as missing
  EXPECT_FALSE(d.value.getBool("s"));
  // The unsigned maximum is not reinterpreted as -1; the type mismatch gives the default 0.
  EXPECT_EQ(d.value.getInt64("u"), 0);
}

TEST(XpcWire, ValuesThatCannotBeSentAreRefusedByTheEncoder) {
  wire::Encoded e;
  EXPECT_FALSE(wire::encode(wire::Kind::Message, 0, Object::string("not a dictionary"), &e));
  Object withError = Object::dictionary();
  withError.set("e", Object::errorInvalid());
  EXPECT_FALSE(wire::encode(wire::Kind::Message, 0, withError, &e));
  Object nul = Object::dictionary();
  nul.setString("s", std::string_view("a\0b", 3));
  EXPECT_FALSE(wire::encode(wire::Kind::Message, 0, nul, &e));
  Object deep = Object::dictionary();
  // Handles share their value, so setting a member through cursor extends the chain that hangs
  // below deep.
  Object cursor = deep;
  // With the outermost dictionary this makes kMaxDepth + 1 levels, one too many.
  for (size_t k = 0; k < wire::kMaxDepth; ++k) {
    Object next = Object::dictionary();
    cursor.set("x", next);
    cursor = next;
  }
  EXPECT_FALSE(wire::encode(wire::Kind::Message, 0, deep, &e));
  Object many = Object::dictionary();
  int fd = devNull();
  // The loop runs to k == kMaxDescriptors inclusive, which adds one descriptor more than allowed.
  // setFd stores a copy, so the same fd can be used each time and closed before encoding.
  for (size_t k = 0; k <= wire::kMaxDescriptors; ++k) many.setFd("fd" + std::to_string(k), fd);
  close(fd);
  EXPECT_FALSE(wire::encode(wire::Kind::Message, 0, many, &e));
}

TEST(XpcWire, MalformedBodiesAreRejectedAndTheirDescriptorsClosed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    size_t fds;
  };
  // Starts a new body for each case. The chained calls return a reference to this temporary, and
  // .b is copied out before the temporary ends.
  auto base = [] { return Body(); };
  std::vector<Case> cases = {
      {"empty", {}, 0},
      {"wrong version", [] { Body x; x.b[0] = 2; x.u8(9).u32(0); return x.b; }(), 0},
      {"unknown kind", [] { Body x; x.b[1] = 9; x.u8(9).u32(0); return x.b; }(), 0},
      {"top level not a dictionary", base().u8(5).str("x").b, 0},
      {"trailing byte", base().u8(9).u32(0).u8(0).b, 0},
      {"count beyond the body", base().u8(9).u32(0xFFFFFFFF).b, 0},
      {"string longer than the body", base().u8(9).u32(1).str("k").u8(5).u32(1000).b, 0},
      {"duplicate key", base().u8(9).u32(2).str("k").u8(0).str("k").u8(0).b, 0},
      {"key with NUL", base().u8(9).u32(1).str(std::string_view("a\0", 2)).u8(0).b, 0},
      {"string with NUL", base().u8(9).u32(1).str("k").u8(5).str(std::string_view("\0", 1)).b, 0},
      {"bool that is 2", base().u8(9).u32(1).str("k").u8(1).u8(2).b, 0},
      {"unknown tag", base().u8(9).u32(1).str("k").u8(77).b, 0},
      {"fd index out of range", base().u8(9).u32(1).str("k").u8(7).u32(1).b, 0},
      {"fd named twice",
       base().u8(9).u32(2).str("a").u8(7).u32(0).str("b").u8(7).u32(0).b, 1},
      {"truncated int64", base().u8(9).u32(1).str("k").u8(2).u32(0).b, 0},
      {"refusal carrying a value", [] { Body x; x.b[1] = 3; x.u8(9).u32(0); return x.b; }(), 0},
  };
  // Nesting beyond the limit.
  Body deep;
  deep.u8(9).u32(1);
  // Each round adds the key "x" with another dictionary as its value, so the nesting reaches
  // kMaxDepth + 2 levels.
  for (size_t k = 0; k < wire::kMaxDepth + 1; ++k) deep.str("x").u8(9).u32(1);
  cases.push_back({"too deep", deep.b, 0});
  for (const Case& c : cases) {
    std::vector<int> fds;
    // Even a case that names no descriptor thus has one whose closing can be checked. It also sets
    // the bounds: "fd index out of range" passes one descriptor, so index 1 is just past the end.
    for (size_t k = 0; k < c.fds + 1; ++k) fds.push_back(devNull());  // one more than named
    // The vector is moved into decode, so the numbers are kept aside to probe afterwards.
    std::vector<int> numbers = fds;
    wire::Decoded d;
    EXPECT_FALSE(wire::decode(c.body, std::move(fds), &d)) << c.name;
    for (int fd : numbers) EXPECT_FALSE(isOpen(fd)) << c.name;
  }
}

TEST(XpcWire, DescriptorsTheMessageDoesNotNameAreClosed) {
  Body ok;
  // The only member refers to index 1, which is b; index 0 is named by nothing.
  ok.u8(9).u32(1).str("fd").u8(7).u32(1);
  int a = devNull(), b = devNull();
  wire::Decoded d;
  ASSERT_TRUE(wire::decode(ok.b, {a, b}, &d));
  EXPECT_FALSE(isOpen(a));
  EXPECT_EQ(d.value.get("fd").fdValue(), b);
  // Dropping the decoded value releases its last handle, and the descriptor it owned is closed
  // with it.
  d = {};
  EXPECT_FALSE(isOpen(b));
}

TEST(XpcWire, PacketsOfALargeMessageReassemble) {
  Object m = Object::dictionary();
  // Five full payloads, 3 more bytes and the encoding around them spill into a sixth packet.
  std::vector<uint8_t> bytes(wire::kPacketPayload * 5 + 3);
  // Neighbouring bytes differ, so a body put together with a shift of one byte would not compare
  // equal.
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7);
  m.setData("take", bytes);
  wire::Encoded e;
  ASSERT_TRUE(wire::encode(wire::Kind::Message, 1, m, &e));
  std::vector<std::vector<uint8_t>> packets;
  wire::forEachPacket(e, [&](std::span<const uint8_t> p, bool) {
    EXPECT_LE(p.size(), wire::kFirstHeaderBytes + wire::kPacketPayload);
    packets.emplace_back(p.begin(), p.end());
    return true;
  });
  EXPECT_EQ(packets.size(), 6u);
  wire::Assembler assembler;
  std::vector<uint8_t> body;
  std::vector<int> fds;
  for (size_t k = 0; k < packets.size(); ++k) {
    auto r = assembler.feed(packets[k], {}, &body, &fds);
    EXPECT_EQ(r, k + 1 < packets.size() ? wire::Assembler::Result::NeedMore
                                        : wire::Assembler::Result::Complete);
  }
  EXPECT_EQ(body, e.body);
}

TEST(XpcWire, PacketSequencesThatBreakTheFramingAreFaults) {
  // Fills the whole packet first and then writes the header over its start, so just the payload
  // keeps the filler.
  auto first = [](uint32_t total, uint32_t fdCount, size_t payload) {
    std::vector<uint8_t> p(wire::kFirstHeaderBytes + payload, 0xAB);
    wire::writeFirstHeader(p.data(), total, fdCount);
    return p;
  };
  auto more = [](size_t payload) {
    std::vector<uint8_t> p(wire::kMoreHeaderBytes + payload, 0xCD);
    wire::writeMoreHeader(p.data());
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    size_t fdsOnFirst;
  };
  // Four bytes announced and four carried would be a complete message, so the altered first byte
  // is the only thing wrong with it.
  std::vector<uint8_t> badMagic = first(4, 0, 4);
  badMagic[0] ^= 1;
  // The multi-packet cases start with a full first payload that leaves 5 bytes to come: a
  // continuation of 6 is one too many, and a new first packet arrives too early.
  std::vector<Case> cases = {
      {"bad magic", {badMagic}, 0},
      {"continuation first", {more(10)}, 0},
      {"short header", {std::vector<uint8_t>{0x50, 0x58}}, 0},
      {"total above the limit", {first(wire::kMaxMessageBytes + 1, 0, 0)}, 0},
      {"zero total", {first(0, 0, 0)}, 0},
      {"descriptor count differs", {first(4, 2, 4)}, 1},
      {"payload beyond total", {first(4, 0, 8)}, 0},
      {"short first packet of a long message", {first(100000, 0, 10)}, 0},
      {"continuation beyond total", {first(wire::kPacketPayload + 5, 0, wire::kPacketPayload),
                                     more(6)}, 0},
      {"new message inside a message",
       {first(wire::kPacketPayload + 5, 0, wire::kPacketPayload), first(4, 0, 4)}, 0},
  };
  for (const Case& c : cases) {
    // Each case needs its own assembler, as a half-received message would otherwise carry over
    // into the next case.
    wire::Assembler assembler;
    std::vector<int> numbers;
    wire::Assembler::Result last = wire::Assembler::Result::NeedMore;
    for (size_t k = 0; k < c.packets.size(); ++k) {
      std::vector<int> fds;
      // Descriptors travel with the first packet only, the one whose header announces their count.
      if (k == 0) {
        for (size_t f = 0; f < c.fdsOnFirst; ++f) fds.push_back(devNull());
        numbers = fds;
      }
      std::vector<uint8_t> body;
      std::vector<int> out;
      last = assembler.feed(c.packets[k], std::move(fds), &body, &out);
      if (last == wire::Assembler::Result::Fault) break;
    }
    EXPECT_EQ(last, wire::Assembler::Result::Fault) << c.name;
    // A fault must also close the descriptors that came with the packet, because feed has taken
    // them over.
    for (int fd : numbers) EXPECT_FALSE(isOpen(fd)) << c.name;
  }
}

TEST(XpcObject, RepliesExistOnlyForReceivedRequests) {
  // A dictionary built locally has no request behind it, so no reply can be made from it; the same
  // goes for an empty handle.
  Object local = Object::dictionary();
  EXPECT_FALSE(local.expectsReply());
  EXPECT_FALSE(Object::createReply(local));
  EXPECT_FALSE(Object::createReply(Object()));
}

TEST(XpcObject, HandlesShareTheValueAndCopyDoesNot) {
  Object a = Object::dictionary();
  Object shared = a;
  shared.setString("k", "v");
  EXPECT_STREQ(a.getString("k"), "v");
  // After copy() the two are independent: deep becomes "w" while a still reads "v".
  Object deep = a.copy();
  deep.setString("k", "w");
  EXPECT_STREQ(a.getString("k"), "v");
  a.set("k", Object());  // an absent value removes the key
  EXPECT_FALSE(a.has("k"));
  EXPECT_EQ(a.count(), 0u);
}

}  // namespace
