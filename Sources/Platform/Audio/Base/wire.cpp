/*
 * Carries JSON messages, with file descriptors attached, over a socket, and converts property
 * values and addresses to and from JSON. One send is one message, and recvMessage parses the
 * result of one recvmsg as a complete object, so the socket has to keep message boundaries.
 * encodeValue tags each value with its kind and decodeValue picks the checks by that tag, so both
 * must agree on names and element order. Decoders report bad input as an empty optional.
 */
#include "Platform/Audio/Base/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Host/fd_passing.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::audio::wire {

std::filesystem::path serverSocketPath() {
  return nv::sysroot::resolve("/var/run/nuvro-audio/coreaudiod.sock");
}

int sendMessage(int fd, const nlohmann::json& msg, std::span<const int> fds, bool dontWait) {
  const std::string text = msg.dump();
  // Size limits are checked before anything is sent, so an oversized message leaves the stream
  // untouched.
  if (text.size() > kMaxMessageBytes || fds.size() > kMaxFds) {
    errno = EMSGSIZE;
    return -1;
  }
  ssize_t n = nv::host::sendWithDescriptors(fd, text.data(), text.size(), fds,
                                            dontWait ? MSG_DONTWAIT : 0);
  // A short send counts as failure, because the receiver could not parse part of a message.
  return n == ssize_t(text.size()) ? 0 : -1;
}

int sendMessageWithin(int fd, const nlohmann::json& msg, std::span<const int> fds,
                      std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so repeated wakeups do not extend the total wait. A timeout of
  // zero still makes one attempt.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (sendMessage(fd, msg, fds, true) == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than 1 ms left already counts as expired.
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    // A poll that times out or is interrupted goes round again: the send gets another try, then
    // the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;
  }
}

// Returns 1 for a message, 0 when the peer has closed and -1 on error. msg and fds change only on
// 1, and the caller then owns the added descriptors.
int recvMessage(int fd, nlohmann::json* msg, std::vector<int>* fds) {
  // One byte more than the limit, so a message just over it shows up in n. Longer ones set
  // MSG_TRUNC.
  std::string buf(kMaxMessageBytes + 1, '\0');
  iovec iov{buf.data(), buf.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // A reset connection is reported like an ordinary close.
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  std::vector<int> got;
  // Descriptors are collected before any check on the message, because they are already open in
  // this process and each rejection below has to close them.
  bool onlyRights = nv::host::takeDescriptors(mh, &got);
  auto closeAll = [&] { nv::host::closeDescriptors(&got); };
  if (n == 0 && got.empty()) return 0;
  if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !onlyRights || size_t(n) > kMaxMessageBytes) {
    closeAll();
    return -1;
  }
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(buf.data(), buf.data() + n, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    closeAll();
    return -1;
  }
  *msg = std::move(parsed);
  fds->insert(fds->end(), got.begin(), got.end());
  return 1;
}

namespace {

// These tags are the ones decodeValue compares against, so a new kind needs an entry in both
// places.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::U32: return "u32";
    case Kind::F32: return "f32";
    case Kind::F64: return "f64";
    case Kind::Asbd: return "asbd";
    case Kind::String: return "str";
    case Kind::PropertyList: return "plist";
    case Kind::BufferList: return "bufl";
    case Kind::CustomInfo: return "cust";
  }
  return "";
}

}  // namespace

nlohmann::json encodeValue(const Value& v) {
  nlohmann::json j;
  j["t"] = kindName(v.kind);
  switch (v.kind) {
    case Kind::U32:
    // Both kinds carry the same list of numbers and differ only in the tag.
    case Kind::BufferList:
      j["v"] = v.u32;
      break;
    case Kind::F32:
    case Kind::F64:
      j["v"] = v.f64;
      break;
    case Kind::Asbd: {
      const auto& a = v.asbd;
      // The order is the wire format: decodeValue reads the eight numbers by position and sets the
      // struct's last field to 0.
      j["v"] = {a.mSampleRate,     a.mFormatID,         a.mFormatFlags,    a.mBytesPerPacket,
                a.mFramesPerPacket, a.mBytesPerFrame,   a.mChannelsPerFrame, a.mBitsPerChannel};
      break;
    }
    case Kind::String:
      j["v"] = v.text;
      break;
    case Kind::PropertyList:
      j["v"] = v.plist;
      break;
    case Kind::CustomInfo: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& c : v.custom)
        list.push_back({c.mSelector, c.mPropertyDataType, c.mQualifierDataType});
      j["v"] = list;
      break;
    }
  }
  return j;
}

std::optional<UInt32> getU32(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) {
    // The JSON library stores a parsed 5 as unsigned but one assigned from an int as signed, so
    // both forms are accepted. -1 and 4294967296 give no value.
    if (it != j.end() && it->is_number_integer() && it->get<int64_t>() >= 0 &&
        it->get<int64_t>() <= int64_t(UINT32_MAX))
      return UInt32(it->get<int64_t>());
    return std::nullopt;
  }
  uint64_t v = it->get<uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  return UInt32(v);
}

namespace {

// Appends while checking, so out may be partly filled on failure. maxCount is only an upper bound,
// and callers that need an exact count test it themselves.
bool u32Array(const nlohmann::json& a, std::vector<UInt32>* out, size_t maxCount) {
  if (!a.is_array() || a.size() > maxCount) return false;
  for (const auto& e : a) {
    if (!e.is_number_unsigned() || e.get<uint64_t>() > UINT32_MAX) return false;
    out->push_back(UInt32(e.get<uint64_t>()));
  }
  return true;
}

}  // namespace

std::optional<Value> decodeValue(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("t") || !j["t"].is_string() || !j.contains("v"))
    return std::nullopt;
  const std::string t = j["t"].get<std::string>();
  const nlohmann::json& v = j["v"];
  Value out;
  if (t == "u32" || t == "bufl") {
    out.kind = t == "u32" ? Kind::U32 : Kind::BufferList;
    if (!u32Array(v, &out.u32, 4096)) return std::nullopt;
  } else if (t == "f64" || t == "f32") {
    out.kind = t == "f64" ? Kind::F64 : Kind::F32;
    if (!v.is_number()) return std::nullopt;
    out.f64 = v.get<double>();
  } else if (t == "asbd") {
    if (!v.is_array() || v.size() != 8 || !v[0].is_number()) return std::nullopt;
    std::vector<UInt32> rest;
    // The sample rate may have a fraction, so it is read apart from the other seven, which must be
    // unsigned integers. The size test above guarantees that rest[0] to rest[6] exist.
    if (!u32Array(nlohmann::json(std::vector<nlohmann::json>(v.begin() + 1, v.end())), &rest, 7))
      return std::nullopt;
    out.kind = Kind::Asbd;
    out.asbd = {v[0].get<double>(), rest[0], rest[1], rest[2], rest[3], rest[4], rest[5], rest[6], 0};
  } else if (t == "str") {
    if (!v.is_string()) return std::nullopt;
    out.kind = Kind::String;
    out.text = v.get<std::string>();
  } else if (t == "plist") {
    out.kind = Kind::PropertyList;
    // Kept as tagged JSON without looking inside. Turning it into an object is left to the user of
    // the value.
    out.plist = v;
  } else if (t == "cust") {
    if (!v.is_array() || v.size() > 256) return std::nullopt;
    out.kind = Kind::CustomInfo;
    for (const auto& e : v) {
      std::vector<UInt32> three;
      // u32Array would accept a shorter list, hence the separate test for exactly three.
      if (!u32Array(e, &three, 3) || three.size() != 3) return std::nullopt;
      out.custom.push_back({three[0], three[1], three[2]});
    }
  } else {
    return std::nullopt;
  }
  return out;
}

nlohmann::json encodeAddress(const AudioObjectPropertyAddress& a) {
  return {a.mSelector, a.mScope, a.mElement};
}

// Expects selector, scope and element in the order encodeAddress writes them, and refuses any
// other count.
std::optional<AudioObjectPropertyAddress> decodeAddress(const nlohmann::json& j) {
  std::vector<UInt32> three;
  if (!u32Array(j, &three, 3) || three.size() != 3) return std::nullopt;
  return AudioObjectPropertyAddress{three[0], three[1], three[2]};
}

}  // namespace nv::audio::wire
