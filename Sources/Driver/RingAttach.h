// One read-only attachment to the broker's output ring. The driver never opens the ring by name:
// it asks the broker ("attach_driver", reply awaited at most 500 ms), receives a read-only
// descriptor, checks the object's size and geometry through a small probe mapping, maps the
// whole ring read-only and checks its header.
//
// An attachment is either empty or fully attached (descriptor open, mapping present, header
// valid); a failed attempt reports one error line and leaves nothing open. Not locked: it is filled
// before its ring slot is published and only read afterwards.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Broker/ring_format.h"
#include "Platform/Log/log.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::driver {

inline constexpr const char* kBrokerServiceName = "com.nuvro.broker";
inline constexpr int64_t kBrokerReplyTimeoutMs = 500;

// Sends `message` expecting a reply delivered on the user-interactive global queue and waits at
// most timeoutMs. Returns the reply dictionary, or the absent object when none came in time or
// the connection failed; *timedOut (when given) tells the two apart. A late reply is dropped.
// Blocks the calling thread (never the IO thread).
nv::xpc::Object SendWithReplyTimeout(nv::xpc::Connection& connection,
                                     const nv::xpc::Object& message, int64_t timeoutMs,
                                     bool* timedOut);

// Which output ring the broker hands out now: the inode of its memory file ("current_out", reply
// awaited at most 500 ms), or 0 when the broker cannot be reached or does not say. An inode, not
// anything in the ring: whoever still holds an earlier ring can write every byte of it, but not
// change which file it is. Blocks the calling thread (never the IO thread).
uint64_t CurrentRingIdentity();

// The outcome line of one attachment, for a caller that logs it only when it is news (the
// sampler's repeated attempts). `line` is exactly what attach() would have logged at `level`.
struct AttachReport {
  nv::log::Level level = nv::log::Level::Default;
  std::string line;
};

class RingAttach {
 public:
  RingAttach() = default;
  ~RingAttach() { detach(); }
  RingAttach(const RingAttach&) = delete;
  RingAttach& operator=(const RingAttach&) = delete;

  // Control or sampler thread; blocks up to 500 ms. true when attached; on false the object is
  // empty. One line tells the outcome (an error line on failure, "attached ok" on success): logged,
  // or written into `report` when one is given.
  bool attach(AttachReport* report = nullptr);

  // The checks after the broker's reply: takes ownership of fd (closed on failure), checks its
  // size and geometry, maps it read-only and validates the header. Same contract as attach.
  bool adopt(int fd, AttachReport* report = nullptr);

  // Unmaps and closes what is held; harmless on an empty object.
  void detach();

  const NVRingHeader* header() const { return header_; }
  int fd() const { return fd_; }
  // The inode of the attached ring's memory file (0 when empty), as CurrentRingIdentity names it.
  uint64_t identity() const { return identity_; }
  size_t len() const { return len_; }
  bool header_valid() const;

 private:
  int fd_ = -1;
  const NVRingHeader* header_ = nullptr;
  size_t len_ = 0;
  uint64_t identity_ = 0;
};

}  // namespace nv::driver
