/*
 * Obtains the capture and output rings from the broker over a connection, validates and maps them,
 * and gives everything back on close. An open sends one request, waits a bounded time for the
 * reply, maps both descriptors and only then lets connection breaks reach the owner. Two shared
 * flags settle the race between that last step and a break reported on the event queue. Private
 * rings in ordinary memory have the same layout but their own release function.
 */
#include "Engine/ring_attach.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "Platform/Log/log.h"
#include "Platform/Xpc/xpc_connection.h"

// Owned by the open until it succeeds, then by nv_attach.conn; endLink is the way to end it once
// the connection has been resumed.
struct nv_attach_link {
  std::shared_ptr<nv::xpc::Connection> connection;
  // Cleared before the connection is cancelled: its own invalid event then reports nothing.
  std::shared_ptr<std::atomic<bool>> current;
  // Set by any break of the connection, current or not: a break while the open is completing
  // (before it becomes current) must fail that open rather than leave it on dead rings.
  std::shared_ptr<std::atomic<bool>> broken;
};

namespace {

const nv::log::Logger& log() { return nv::log::defaultLog(); }

void clearRing(nv_ring* ring) {
  std::memset(static_cast<void*>(ring), 0, sizeof(*ring));
  // Descriptor 0 is valid, so zeroing alone would not mark the ring as closed.
  ring->fd = -1;
}

void clearRecord(nv_attach* attach) {
  std::memset(static_cast<void*>(attach), 0, sizeof(*attach));
  attach->cap.fd = -1;
  attach->out.fd = -1;
  attach->out_fd = -1;
}

void setError(nv_attach* attach, const char* text) {
  // Null is stored as an empty text, and a longer text is cut to fit with its terminator.
  std::snprintf(attach->last_error, sizeof(attach->last_error), "%s", text != nullptr ? text : "");
}

// The reply, or nothing when the broker did not answer within the bound.
struct ReplyWait {
  // Guards arrived and reply, which the reply handler writes on another queue.
  std::mutex mutex;
  std::condition_variable done;
  bool arrived = false;
  nv::xpc::Object reply;
};

// Deleting the link also drops its references to the two flags, after which the handler's weak
// pointers find nothing. Null is accepted because a closed attachment has no link.
void endLink(nv_attach_link* link) {
  if (link == nullptr) return;
  link->current->store(false, std::memory_order_release);
  link->connection->cancel();
  delete link;
}

}  // namespace

const char* nv_attach_resolve_service(const char* name) {
  const char* env = std::getenv("NUVRO_BROKER_SERVICE");
  if (env != nullptr && *env != '\0') return env;
  if (name != nullptr && *name != '\0') return name;
  return kNvBrokerServiceDefault;
}

// Maps twice: first just the header, to learn the ring's geometry, then the full size computed
// from it. Each failure with a valid descriptor closes it, so the caller must not close it again.
int nv_ring_map_fd(nv_ring* ring, int fd, const char* label) {
  clearRing(ring);
  if (fd < 0) {
    log().notice("nuvro-daemon attach: %{public}s fd missing", label);
    return -1;
  }
  // The object's own size first: a mapping reaches past its end without complaint, and touching
  // the part beyond it would end the daemon with SIGBUS.
  uint64_t size = 0;
  if (nv_ring_object_size(fd, &size) != 0 || size < kNVRingHeaderBytes) {
    log().notice("nuvro-daemon attach: %{public}s object too small for a ring header", label);
    close(fd);
    return -1;
  }
  NVRingHeader* probe = nullptr;
  if (nv_ring_map(fd, kNVRingHeaderBytes, true, &probe) != 0) {
    log().notice("nuvro-daemon attach: %{public}s probe mmap failed", label);
    close(fd);
    return -1;
  }
  // Copied while the probe is mapped, as the pointer is dead after the unmap. The ring later takes
  // these checked values and does not read the header again, so they agree with map_bytes.
  const uint32_t header_bytes = probe->header_bytes;
  const uint32_t frame_count = probe->frame_count;
  const uint32_t slot_bytes = probe->slot_bytes;
  const uint32_t sample_rate = probe->sample_rate.load(std::memory_order_acquire);
  const uint32_t frame_samps = probe->frame_samps.load(std::memory_order_acquire);
  const bool valid = nv_header_valid(probe);
  nv_ring_unmap(probe, kNVRingHeaderBytes);

  // A slot must hold its samples as 4-byte floats: 480 samples need at least 1920 bytes. The zero
  // tests also rule out a modulo by zero in nv_ring_slot_at.
  if (!valid || header_bytes == 0 || frame_count == 0 || slot_bytes == 0 || sample_rate == 0 ||
      frame_samps == 0 || uint64_t{slot_bytes} < 4ull * frame_samps) {
    log().notice("nuvro-daemon attach: %{public}s bad/foreign ring header", label);
    close(fd);
    return -1;
  }
  // Widened to 64 bits before multiplying, so large counts cannot wrap to a small size that would
  // pass the next test.
  const uint64_t bytes = uint64_t{header_bytes} + uint64_t{frame_count} * slot_bytes;
  if (size < bytes) {
    log().notice("nuvro-daemon attach: %{public}s object of %llu bytes is smaller than its ring "
                 "(%llu)",
                 label, static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(bytes));
    close(fd);
    return -1;
  }
  NVRingHeader* map = nullptr;
  if (nv_ring_map(fd, bytes, true, &map) != 0) {
    log().notice("nuvro-daemon attach: %{public}s full mmap failed", label);
    close(fd);
    return -1;
  }
  // From here the ring owns the descriptor and nv_ring_close releases it with the mapping.
  ring->fd = fd;
  ring->map = map;
  ring->map_bytes = static_cast<size_t>(bytes);
  ring->hdr = map;
  ring->payload_base = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(map) + header_bytes);
  ring->frame_count = frame_count;
  ring->slot_bytes = slot_bytes;
  ring->frame_samps = frame_samps;
  ring->sample_rate = sample_rate;
  return 0;
}

// Not for a ring from nv_ring_private_init, whose memory comes from calloc and must be freed
// rather than unmapped. Clearing at the end makes a second call do nothing.
void nv_ring_close(nv_ring* ring) {
  if (ring == nullptr) return;
  if (ring->map != nullptr) nv_ring_unmap(static_cast<NVRingHeader*>(ring->map), ring->map_bytes);
  if (ring->fd >= 0) close(ring->fd);
  clearRing(ring);
}

int nv_attach_open(nv_attach* attach, const char* service, nv_attach_invalid_fn on_invalid,
                   void* context) {
  if (attach == nullptr) return -1;
  clearRecord(attach);

  auto link = std::make_unique<nv_attach_link>();
  link->connection = nv::xpc::Connection::createMachService(nv_attach_resolve_service(service),
                                                            nullptr);
  if (!link->connection) {
    log().notice("nuvro-daemon attach: create_mach_service failed");
    return -1;
  }
  link->current = std::make_shared<std::atomic<bool>>(true);
  link->broken = std::make_shared<std::atomic<bool>>(false);
  // The handler holds weak references, so it neither keeps the flags alive nor touches freed ones
  // when an event arrives after the link is gone.
  std::weak_ptr<std::atomic<bool>> weakCurrent = link->current;
  std::weak_ptr<std::atomic<bool>> weakBroken = link->broken;
  link->connection->setEventHandler([weakCurrent, weakBroken, on_invalid, context](
                                        const nv::xpc::Object& event) {
    if (!event.isConnectionInvalid() && !event.isConnectionInterrupted()) return;
    // Marked before `current` is read, and the open marks `current` before it reads `broken`:
    // a break during the open is seen by one side or the other.
    if (const auto broken = weakBroken.lock()) broken->store(true);
    const std::shared_ptr<std::atomic<bool>> current = weakCurrent.lock();
    // A connection that was closed, or whose open failed, is no attachment any more.
    if (!current || !current->load(std::memory_order_acquire)) return;
    log().notice("nuvro-daemon attach: broker connection %{public}s",
                 event.isConnectionInvalid() ? "invalidated" : "interrupted");
    if (on_invalid != nullptr) on_invalid(context);
  });
  // Until the open succeeds, events of this connection are not the owner's concern.
  link->current->store(false, std::memory_order_release);
  // The connection delivers events only once resumed, so the handler has to be in place before
  // this.
  link->connection->resume();

  // Shared with the reply handler: after a timeout this function returns, and a late reply must
  // still find valid memory to write to.
  auto wait = std::make_shared<ReplyWait>();
  nv::xpc::Object request = nv::xpc::Object::dictionary();
  request.setString("op", "attach");
  link->connection->sendWithReply(request, nv::dispatch::Queue::global(),
                                  [wait](const nv::xpc::Object& reply) {
                                    std::lock_guard<std::mutex> lock(wait->mutex);
                                    wait->reply = reply;
                                    wait->arrived = true;
                                    wait->done.notify_all();
                                  });
  nv::xpc::Object reply;
  bool answered = false;
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The predicate covers a reply that arrived before the wait began, and spurious wake-ups.
    answered = wait->done.wait_for(lock, std::chrono::milliseconds(kNvAttachReplyTimeoutMs),
                                   [&] { return wait->arrived; });
    if (answered) reply = wait->reply;
  }

  // Only a dictionary with "ok" set to true grants the rings; anything else is sorted below into a
  // text for last_error.
  if (!answered || !reply || !reply.isDictionary() || !reply.getBool("ok")) {
    const char* detail = nullptr;
    if (!answered) {
      detail = "timeout";
    } else if (!reply) {
      detail = "no reply";
    } else if (reply.isDictionary()) {
      detail = reply.getString("error");
    } else if (reply.isConnectionInterrupted()) {
      detail = "connection lost";  // the broker went before its reply could be read
    }
    log().notice("nuvro-daemon attach: attach rejected: %{public}s",
                 detail != nullptr ? detail : "(no detail)");
    setError(attach, detail);
    // release hands the link over because endLink deletes it; leaving it in the unique_ptr as well
    // would delete it twice.
    endLink(link.release());
    return -1;
  }

  // These duplicates belong to this function and stay usable after the reply is dropped. Each
  // passes to nv_ring_map_fd, which owns it from then on.
  const int cap_fd = reply.dupFd("cap_fd");
  const int out_fd = reply.dupFd("out_fd");
  reply = nv::xpc::Object();
  int rc = nv_ring_map_fd(&attach->cap, cap_fd, "cap");
  if (rc == 0) {
    rc = nv_ring_map_fd(&attach->out, out_fd, "out");
  } else if (out_fd >= 0) {
    // The output descriptor was never handed over when the capture ring failed, so it is closed
    // here.
    close(out_fd);
  }
  if (rc != 0) {
    // Closing both is fine whichever one failed: a ring that was not mapped has fd -1 and a null
    // map.
    nv_ring_close(&attach->cap);
    nv_ring_close(&attach->out);
    endLink(link.release());
    return -1;
  }

  // A break before this store found current false and did not call the owner, so the check of
  // broken is what turns it into a failed open.
  link->current->store(true);
  if (link->broken->load()) {
    log().notice("nuvro-daemon attach: broker connection lost while attaching");
    setError(attach, "connection lost");
    nv_ring_close(&attach->cap);
    nv_ring_close(&attach->out);
    endLink(link.release());
    return -1;
  }
  attach->conn = link.release();
  // The same descriptor and mapping as attach->out, not duplicates. Only nv_ring_close on out
  // releases them, and these copies are invalid afterwards.
  attach->out_fd = attach->out.fd;
  attach->map = attach->out.map;
  attach->map_bytes = attach->out.map_bytes;
  attach->hdr = attach->out.hdr;
  attach->payload_base = attach->out.payload_base;
  attach->frame_count = attach->out.frame_count;
  attach->slot_bytes = attach->out.slot_bytes;
  attach->frame_samps = attach->out.frame_samps;
  attach->sample_rate = attach->out.sample_rate;
  attach->on_invalid_cb = on_invalid;
  attach->on_invalid_ctx = context;
  log().notice("nuvro-daemon attach: attached cap rate=%u frame_samps=%u; out rate=%u frame_samps=%u",
               attach->cap.sample_rate, attach->cap.frame_samps, attach->out.sample_rate,
               attach->out.frame_samps);
  return 0;
}

void nv_attach_close(nv_attach* attach) {
  if (attach == nullptr) return;
  // The rings go before the connection, so the broker sees the detach only when this side no
  // longer has them mapped.
  nv_ring_close(&attach->cap);
  nv_ring_close(&attach->out);
  endLink(attach->conn);
  // Also empties last_error, so a caller that wants the text must read it before closing.
  clearRecord(attach);
}

int nv_ring_private_init(nv_ring* ring, uint32_t frame_count) {
  if (ring == nullptr) return -1;
  clearRing(ring);
  nv_ring_geometry geometry{};
  if (nv_ring_geometry_compute(frame_count, &geometry) != 0) return -1;
  // Zeroed memory makes every slot start as silence.
  void* memory = std::calloc(1, static_cast<size_t>(geometry.total_bytes));
  if (memory == nullptr) return -1;
  auto* header = static_cast<NVRingHeader*>(memory);
  nv_ring_header_init(header, &geometry, 0);
  // Ownership of the block moves to the ring; fd stays -1 from clearRing because no object backs
  // it.
  ring->map = memory;
  ring->map_bytes = static_cast<size_t>(geometry.total_bytes);
  ring->hdr = header;
  ring->payload_base =
      reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + geometry.header_bytes);
  ring->frame_count = geometry.frame_count;
  ring->slot_bytes = geometry.slot_bytes;
  ring->frame_samps = kNVRingFrameSamps;
  ring->sample_rate = kNVRingSampleRate;
  return 0;
}

void nv_ring_private_free(nv_ring* ring) {
  if (ring == nullptr) return;
  // A ring whose init failed has a null map, which free ignores.
  std::free(ring->map);
  clearRing(ring);
}
