/*
 * Obtains the broker's output ring over XPC and maps it read-only. A request goes out on a fresh
 * connection, and the asynchronous reply is turned into a bounded wait through state shared with
 * the reply handler. The descriptor from the reply passes to adopt, which checks the file size,
 * then the geometry read through a small mapping, then maps the ring and validates its header.
 * CurrentRingIdentity uses the same request path but asks only for the inode, which callers
 * compare with the identity of an attachment.
 */
#include "Driver/RingAttach.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Driver/NuvroLog.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Host/semaphore.h"

namespace nv::driver {
namespace {

using nv::xpc::Object;

// mmap reports failure as MAP_FAILED, not null, while an empty attachment holds null; both mean no
// mapping.
bool mappingPresent(const void* p) { return p != nullptr && p != MAP_FAILED; }

// Logs the outcome line through the driver's handle, or hands it to the caller's report.
template <typename... A>
void tell(AttachReport* report, nv::log::Level level, std::string_view fmt, const A&... args) {
  if (report == nullptr) {
    NuvroLogHandle().log(level, fmt, args...);
    return;
  }
  const std::array<nv::log::LogArg, sizeof...(A)> captured{nv::log::LogArg(args)...};
  report->level = level;
  report->line = nv::log::formatLogMessage(fmt, captured);
}

constexpr nv::log::Level kError = nv::log::Level::Error;

// Shared by the waiting caller and the reply handler; freed when the last of them lets go.
struct State {
  std::mutex mutex;
  Object reply;  // a dictionary reply nobody took yet
  bool finished = false;
  bool replied = false;
  nv::host::Semaphore semaphore;
};

}  // namespace

Object SendWithReplyTimeout(nv::xpc::Connection& connection, const Object& message,
                            int64_t timeoutMs, bool* timedOut) {
  // Shared, because the handler may run after this function has timed out and returned; a local on
  // the stack would be gone by then.
  auto state = std::make_shared<State>();
  connection.sendWithReply(message, nv::dispatch::Queue::global(nv::dispatch::Qos::UserInteractive),
                           [state](const Object& reply) {
                             std::lock_guard<std::mutex> lock(state->mutex);
                             if (state->finished) return;  // late: dropped
                             state->replied = true;
                             // A reply that is no dictionary, such as a connection error, still
                             // counts as replied. The caller then gets the absent object with
                             // *timedOut false.
                             if (reply.isDictionary()) state->reply = reply;
                             state->semaphore.signal();
                           });
  // 500 ms becomes 500000000 ns; zero or a negative timeout does not wait at all.
  const uint64_t waitNs = timeoutMs > 0 ? uint64_t(timeoutMs) * 1000000ull : 0;
  state->semaphore.waitFor(waitNs);
  std::lock_guard<std::mutex> lock(state->mutex);
  // Set under the mutex, which settles the race at the deadline: a reply stored before this lock
  // is still returned, even if the wait had expired, and one after it is dropped.
  state->finished = true;
  if (timedOut != nullptr) *timedOut = !state->replied;
  Object taken = state->reply;
  // Dropped from the state so that the handler, which may outlive this call, does not keep the
  // reply and its descriptor alive.
  state->reply = Object();
  return taken;
}

uint64_t CurrentRingIdentity() {
  std::shared_ptr<nv::xpc::Connection> conn =
      nv::xpc::Connection::createMachService(kBrokerServiceName, nullptr, 0);
  if (!conn) return 0;
  // XPC wants an event handler in place before resume. It does nothing, since errors also reach
  // the reply handler.
  conn->setEventHandler([](const Object&) {});
  conn->resume();
  Object request = Object::dictionary();
  request.setString("op", "current_out");
  Object reply = SendWithReplyTimeout(*conn, request, kBrokerReplyTimeoutMs, nullptr);
  conn->cancel();
  // Unreachable, too late and refused all become 0, which ringSuperseded takes as unknown and not
  // as a change of ring.
  if (!reply || !reply.getBool("ok")) return 0;
  return reply.getUint64("out_ino");
}

bool RingAttach::attach(AttachReport* report) {
  std::shared_ptr<nv::xpc::Connection> conn =
      nv::xpc::Connection::createMachService(kBrokerServiceName, nullptr, 0);
  if (!conn) {
    tell(report, kError, "RingAttach: xpc_connection_create_mach_service failed");
    return false;
  }
  conn->setEventHandler([](const Object&) {});
  conn->resume();

  Object request = Object::dictionary();
  request.setString("op", "attach_driver");
  bool timedOut = false;
  Object reply = SendWithReplyTimeout(*conn, request, kBrokerReplyTimeoutMs, &timedOut);
  if (!reply) {
    if (timedOut) {
      tell(report, kError, "RingAttach: broker gave no reply within %lld ms",
           static_cast<long long>(kBrokerReplyTimeoutMs));
    } else {
      tell(report, kError, "RingAttach: broker unreachable (connection error)");
    }
    conn->cancel();
    return false;
  }
  if (!reply.getBool("ok")) {
    const char* error = reply.getString("error");
    tell(report, kError, "RingAttach: broker rejected attach_driver: %{public}s",
         error != nullptr ? error : "(no detail)");
    conn->cancel();
    return false;
  }
  // The duplicate belongs to this process, so it stays open when the reply is released and the
  // connection cancelled.
  const int fd = reply.dupFd("out_fd");
  reply = Object();
  conn->cancel();  // one request per connection
  if (fd < 0) {
    tell(report, kError, "RingAttach: xpc_dictionary_dup_fd returned %d", fd);
    return false;
  }
  return adopt(fd, report);
}

bool RingAttach::adopt(int fd, AttachReport* report) {
  // Done before any check, so a failed adopt leaves the object empty even if it held a ring
  // before.
  detach();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    tell(report, kError, "RingAttach: fstat failed: %{public}s", std::strerror(errno));
    ::close(fd);
    return false;
  }
  const long long size = static_cast<long long>(st.st_size);
  if (size <= 0) {
    tell(report, kError, "RingAttach: fd has non-positive size %lld", size);
    ::close(fd);
    return false;
  }
  // Checked before mapping, because reading a mapped page past the end of the file raises SIGBUS.
  if (static_cast<unsigned long long>(size) < kNVRingHeaderBytes) {
    tell(report, kError, "RingAttach: fd too small: %llu < %zu",
         static_cast<unsigned long long>(size), static_cast<size_t>(kNVRingHeaderBytes));
    ::close(fd);
    return false;
  }
  void* probe = ::mmap(nullptr, kNVRingHeaderBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (!mappingPresent(probe)) {
    tell(report, kError, "RingAttach: probe mmap failed");
    ::close(fd);
    return false;
  }
  const auto* ph = static_cast<const NVRingHeader*>(probe);
  // Copied to locals: the checks and the mapping length below then use the same values, and the
  // probe can be unmapped.
  const uint32_t headerBytes = ph->header_bytes;
  const uint32_t slotBytes = ph->slot_bytes;
  const uint32_t frameCount = ph->frame_count;
  ::munmap(probe, kNVRingHeaderBytes);

  // Widened before multiplying. Two 32-bit factors plus a 32-bit header size still fit in 64 bits,
  // so total cannot wrap. A 4096-byte header and 1024 slots of 1920 bytes give 1970176.
  const uint64_t total = uint64_t(headerBytes) + uint64_t(frameCount) * uint64_t(slotBytes);
  // The multiples of 4 keep slots aligned for 4-byte samples. The file may be larger than total,
  // but not smaller.
  if (headerBytes < kNVRingHeaderBytes || headerBytes % 4 != 0 || frameCount == 0 ||
      slotBytes < 4 || slotBytes % 4 != 0 || uint64_t(size) < total) {
    tell(report, kError,
         "RingAttach: bad geometry vs fd_size=%llu: header_bytes=%u frame_count=%u slot_bytes=%u "
         "total=%llu",
         static_cast<unsigned long long>(size), headerBytes, frameCount, slotBytes,
         static_cast<unsigned long long>(total));
    ::close(fd);
    return false;
  }
  void* map = ::mmap(nullptr, size_t(total), PROT_READ, MAP_SHARED, fd, 0);
  if (!mappingPresent(map)) {
    tell(report, kError, "RingAttach: full mmap failed (size=%zu)", size_t(total));
    ::close(fd);
    return false;
  }
  // The fields are set before validation because header_valid reads header_, and because detach
  // can then undo the mapping and the descriptor together.
  fd_ = fd;
  header_ = static_cast<const NVRingHeader*>(map);
  len_ = size_t(total);
  identity_ = uint64_t(st.st_ino);
  if (header_valid()) {
    tell(report, nv::log::Level::Default, "RingAttach: attached ok — fd=%d map=%p bytes=%zu", fd_,
         static_cast<const void*>(header_), len_);
    return true;
  }
  tell(report, kError, "RingAttach: header validation failed after full mmap");
  detach();
  return false;
}

void RingAttach::detach() {
  // len_ must be the length that was mapped. The resets below make a second call, such as the
  // destructor's, do nothing.
  if (mappingPresent(header_)) ::munmap(const_cast<NVRingHeader*>(header_), len_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  header_ = nullptr;
  len_ = 0;
  identity_ = 0;
}

bool RingAttach::header_valid() const {
  // Presence is tested first, so nv_header_valid is not given a null or failed mapping.
  return mappingPresent(header_) && nv_header_valid(header_);
}

}  // namespace nv::driver
