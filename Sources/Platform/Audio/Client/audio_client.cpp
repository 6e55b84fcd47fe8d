// The client side of the audio server's control socket: one connection per process, a
// notification thread that reads replies and notifications and reconnects after the server
// went away, the listener table, and the IOProcs with their real-time threads.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/Base/io_ring.h"
#include "Platform/Audio/Base/wire.h"
#include "Platform/Audio/Client/audio_hardware.h"
#include "Platform/Host/host_time.h"

using nv::audio::IoRing;
namespace wire = nv::audio::wire;

struct OpaqueAudioIOProcID {
  AudioObjectID device = 0;
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  uint64_t token = 0;
  bool started = false;  // the caller's wish; survives reconnection
  // The running part, replaced on reconnection. Owned by control threads.
  std::unique_ptr<IoRing> ring;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::vector<float> input, output;  // scratch of the IO thread, sized before it starts
};

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(5);
constexpr auto kReconnectInterval = std::chrono::milliseconds(100);
constexpr uint64_t kOutputLeadBuffers = 6;

bool matches(const AudioObjectPropertyAddress& want, const AudioObjectPropertyAddress& got) {
  auto eq = [](UInt32 a, UInt32 b, UInt32 wild) { return a == b || a == wild || b == wild; };
  return eq(want.mSelector, got.mSelector, kAudioObjectPropertySelectorWildcard) &&
         eq(want.mScope, got.mScope, kAudioObjectPropertyScopeWildcard) &&
         eq(want.mElement, got.mElement, kAudioObjectPropertyElementWildcard);
}

// ---- The IOProc thread (real-time) ----

void ioThread(OpaqueAudioIOProcID* p) {
  sched_param sp{};
  sp.sched_priority = 39;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  IoRing& ring = *p->ring;
  nv::audio::IoRingHeader& h = *ring.header();
  const uint32_t n = h.cycleFrames;
  const uint32_t cap = h.capacityFrames;
  const double nsPerFrame = 1e9 / h.sampleRate;
  AudioBufferList in{1, {{h.inputChannels, n * h.inputChannels * 4, p->input.data()}}};
  AudioBufferList out{1, {{h.outputChannels, n * h.outputChannels * 4, p->output.data()}}};
  uint32_t seq = h.seq.load(std::memory_order_acquire);
  bool primed = false;
  uint64_t readAt = 0, outAt = 0;
  while (!p->stop.load(std::memory_order_acquire)) {
    nv::audio::futexWait(&h.seq, seq, 100'000'000);
    const uint32_t now = h.seq.load(std::memory_order_acquire);
    if (now == seq) continue;
    seq = now;
    if (h.serverGone.load(std::memory_order_acquire) != 0) continue;
    const uint64_t end = h.inputEnd.load(std::memory_order_acquire);
    const uint64_t cycleHost = h.cycleHostTime.load(std::memory_order_relaxed);
    if (end < n) continue;
    if (!primed) {
      readAt = end - n;
      outAt = end;
      primed = true;
    }
    if (end - readAt > cap - n) readAt = end - n;  // overtaken: skip to the newest cycle
    if (outAt < end) outAt = end;
    const AudioTimeStamp nowTs{double(end), nv_host_absolute_time(), 1.0, 0,
                               kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid, 0};
    while (readAt + n <= end) {
      const uint64_t behind = end - (readAt + n);
      const AudioTimeStamp inTs{double(readAt), cycleHost - uint64_t(double(behind) * nsPerFrame), 1.0, 0,
                                kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid, 0};
      const AudioTimeStamp outTs{double(outAt), cycleHost + uint64_t(double(outAt - end) * nsPerFrame), 1.0, 0,
                                 kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid, 0};
      if (h.inputChannels > 0) ring.readInput(readAt, p->input.data(), n);
      if (h.outputChannels > 0) std::fill(p->output.begin(), p->output.end(), 0.0f);
      p->proc(p->device, &nowTs, h.inputChannels > 0 ? &in : nullptr, &inTs,
              h.outputChannels > 0 ? &out : nullptr, &outTs, p->clientData);
      if (h.outputChannels > 0) {
        ring.writeOutput(outAt, p->output.data(), n);
        outAt += n;
        h.outputEnd.store(outAt, std::memory_order_release);
      }
      readAt += n;
    }
    // An output-only client keeps kOutputLeadBuffers ahead of the device's clock, so a late
    // wake-up of this thread (or a device catching up after a stall) does not starve the mix.
    while (h.inputChannels == 0 && h.outputChannels > 0 && outAt < end + kOutputLeadBuffers * uint64_t(n) &&
           !p->stop.load(std::memory_order_relaxed)) {
      const AudioTimeStamp outTs{double(outAt), cycleHost + uint64_t(double(outAt - end) * nsPerFrame), 1.0, 0,
                                 kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid, 0};
      std::fill(p->output.begin(), p->output.end(), 0.0f);
      p->proc(p->device, &nowTs, nullptr, &outTs, &out, &outTs, p->clientData);
      ring.writeOutput(outAt, p->output.data(), n);
      outAt += n;
      h.outputEnd.store(outAt, std::memory_order_release);
    }
  }
}

// ---- The connection ----

class Client {
 public:
  static Client& get() {
    static Client* c = new Client();  // lives for the process; its thread may outlive main
    return *c;
  }

  OSStatus call(nlohmann::json msg, nlohmann::json* reply, std::vector<int>* fds = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    startLocked(lock);
    if (fd_ < 0) return kAudioHardwareNotRunningError;
    const uint64_t id = nextID_++;
    msg["id"] = id;
    pending_[id] = Pending{};
    const int fd = fd_;
    if (wire::sendMessageWithin(fd, msg, {}, kReplyTimeout) != 0) {
      pending_.erase(id);
      return kAudioHardwareNotRunningError;
    }
    const bool got = cv_.wait_for(lock, kReplyTimeout, [&] { return pending_[id].done; });
    Pending p = std::move(pending_[id]);
    pending_.erase(id);
    if (!got || p.lost) {
      for (int d : p.fds) ::close(d);
      return kAudioHardwareNotRunningError;
    }
    *reply = std::move(p.reply);
    if (fds != nullptr) {
      *fds = std::move(p.fds);
    } else {
      for (int d : p.fds) ::close(d);
    }
    const auto st = reply->contains("st") && (*reply)["st"].is_number_integer() ? (*reply)["st"].get<int64_t>()
                                                                                : int64_t(kAudioHardwareUnspecifiedError);
    return OSStatus(st);
  }

  bool connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
  }

  // ---- Listeners ----
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* data;
    AudioListenerQueue queue;
    AudioObjectPropertyListenerBlock block;
  };

  OSStatus addListener(Listener l) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      startLocked(lock);
    }
    std::lock_guard<std::recursive_mutex> lock(listenerMutex_);
    for (const auto& e : listeners_) {
      if (same(e, l)) return kAudioHardwareNoError;
    }
    listeners_.push_back(std::move(l));
    return kAudioHardwareNoError;
  }

  OSStatus removeListener(const Listener& l) {
    std::lock_guard<std::recursive_mutex> lock(listenerMutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& e) { return same(e, l); });
    if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
    listeners_.erase(it);
    return kAudioHardwareNoError;
  }

  // ---- IOProcs ----
  std::mutex& procMutex() { return procMutex_; }
  std::vector<OpaqueAudioIOProcID*>& procs() { return procs_; }

  // Starts the IO thread of p on a ring from the server. procMutex_ held.
  OSStatus startProc(OpaqueAudioIOProcID* p) {
    nlohmann::json reply;
    std::vector<int> fds;
    const OSStatus st = call({{"op", "start"}, {"dev", p->device}, {"token", p->token}}, &reply, &fds);
    if (st != 0) {
      for (int d : fds) ::close(d);
      return st;
    }
    return runOnRing(p, std::move(fds)) ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
  }

  // Maps the one ring descriptor the server sent for p and starts p's IO thread on it (stopping
  // the thread of an earlier ring first). false when there is not exactly one valid ring.
  static bool runOnRing(OpaqueAudioIOProcID* p, std::vector<int> fds) {
    if (fds.size() != 1) {
      for (int d : fds) ::close(d);
      return false;
    }
    auto ring = std::make_unique<IoRing>();
    if (!ring->map(fds[0])) return false;
    stopThread(p);
    p->ring = std::move(ring);
    const auto* h = p->ring->header();
    p->input.assign(size_t(h->cycleFrames) * std::max<uint32_t>(1, h->inputChannels), 0.0f);
    p->output.assign(size_t(h->cycleFrames) * std::max<uint32_t>(1, h->outputChannels), 0.0f);
    p->stop.store(false);
    p->thread = std::thread(ioThread, p);
    return true;
  }

  static void stopThread(OpaqueAudioIOProcID* p) {
    if (!p->thread.joinable()) return;
    p->stop.store(true, std::memory_order_release);
    if (p->ring && p->ring->valid()) {
      p->ring->header()->seq.fetch_add(1);
      nv::audio::futexWakeAll(&p->ring->header()->seq);
    }
    p->thread.join();
    p->ring.reset();
  }

 private:
  struct Pending {
    bool done = false;
    bool lost = false;
    nlohmann::json reply;
    std::vector<int> fds;
  };

  static bool same(const Listener& a, const Listener& b) {
    return a.object == b.object && a.address.mSelector == b.address.mSelector &&
           a.address.mScope == b.address.mScope && a.address.mElement == b.address.mElement &&
           a.proc == b.proc && a.data == b.data && a.block == b.block;
  }

  static int connectSocket() {
    const auto path = wire::serverSocketPath();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof sa.sun_path) return -1;
    std::strcpy(sa.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Starts the notification thread on first use and waits for its first connection attempt.
  void startLocked(std::unique_lock<std::mutex>& lock) {
    if (started_) return;
    started_ = true;
    std::thread([this] { loop(); }).detach();
    std::thread([this] { notifyLoop(); }).detach();
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return firstAttemptDone_; });
  }

  // Synchronous exchange on a socket nobody else reads yet (re-establishing state).
  static bool exchange(int fd, const nlohmann::json& msg, nlohmann::json* reply, std::vector<int>* fds) {
    if (wire::sendMessageWithin(fd, msg, {}, kReplyTimeout) != 0) return false;
    for (;;) {
      nlohmann::json m;
      std::vector<int> got;
      if (wire::recvMessage(fd, &m, &got) != 1) return false;
      if (m.contains("re") && m["re"] == msg["id"]) {
        *fds = std::move(got);
        *reply = std::move(m);
        return true;
      }
      for (int d : got) ::close(d);
    }
  }

  // After a reconnection: make the device clients and started IOProcs known to the new server.
  void restore(int fd) {
    std::lock_guard<std::mutex> plock(procMutex_);
    uint64_t id = 1u << 30;
    for (OpaqueAudioIOProcID* p : procs_) {
      nlohmann::json reply;
      std::vector<int> fds;
      exchange(fd, {{"op", "ioproc_create"}, {"dev", p->device}, {"id", id++}}, &reply, &fds);
      if (!p->started) continue;
      stopThread(p);
      if (exchange(fd, {{"op", "start"}, {"dev", p->device}, {"token", p->token}, {"id", id++}}, &reply, &fds))
        runOnRing(p, std::move(fds));
    }
  }

  void loop() {
    bool everConnected = false;
    for (;;) {
      int fd = connectSocket();
      if (fd >= 0 && everConnected) restore(fd);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        firstAttemptDone_ = true;
      }
      cv_.notify_all();
      if (fd < 0) {
        std::this_thread::sleep_for(kReconnectInterval);
        continue;
      }
      if (everConnected) {
        // Whatever the caller knew of devices may have changed while the server was away.
        post(kAudioObjectSystemObject, {{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0},
                                            {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0},
                                            {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0}});
      }
      everConnected = true;
      readUntilClosed(fd);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = -1;
        for (auto& [id, p] : pending_) {
          p.done = true;
          p.lost = true;
        }
      }
      cv_.notify_all();
      ::close(fd);
    }
  }

  void readUntilClosed(int fd) {
    for (;;) {
      nlohmann::json m;
      std::vector<int> fds;
      const int r = wire::recvMessage(fd, &m, &fds);
      if (r == 0) return;
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (m.contains("re") && m["re"].is_number_unsigned()) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(m["re"].get<uint64_t>());
        if (it == pending_.end()) {
          for (int d : fds) ::close(d);
          continue;
        }
        it->second.reply = std::move(m);
        it->second.fds = std::move(fds);
        it->second.done = true;
        cv_.notify_all();
        continue;
      }
      for (int d : fds) ::close(d);
      if (m.contains("ev") && m["ev"] == "props" && m.contains("addrs") && m["addrs"].is_array()) {
        const auto obj = wire::getU32(m, "obj");
        std::vector<AudioObjectPropertyAddress> addrs;
        for (const auto& a : m["addrs"]) {
          if (auto d = wire::decodeAddress(a)) addrs.push_back(*d);
        }
        if (obj && !addrs.empty()) post(*obj, std::move(addrs));
      }
    }
  }

  // Listeners run on their own thread, so that they may call back into the library (whose replies
  // the reading thread delivers).
  void post(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addrs) {
    {
      std::lock_guard<std::mutex> lock(eventMutex_);
      events_.emplace_back(object, std::move(addrs));
    }
    eventCv_.notify_one();
  }

  void notifyLoop() {
    for (;;) {
      std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>> ev;
      {
        std::unique_lock<std::mutex> lock(eventMutex_);
        eventCv_.wait(lock, [&] { return !events_.empty(); });
        ev = std::move(events_.front());
        events_.erase(events_.begin());
      }
      dispatch(ev.first, ev.second);
    }
  }

  void dispatch(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addrs) {
    std::lock_guard<std::recursive_mutex> lock(listenerMutex_);
    const std::vector<Listener> snapshot = listeners_;
    for (const Listener& l : snapshot) {
      if (l.object != object) continue;
      if (std::none_of(addrs.begin(), addrs.end(), [&](const auto& a) { return matches(l.address, a); }))
        continue;
      // Still registered? An earlier listener of this round may have removed it.
      if (std::none_of(listeners_.begin(), listeners_.end(), [&](const Listener& e) { return same(e, l); }))
        continue;
      if (l.proc != nullptr) {
        l.proc(object, UInt32(addrs.size()), addrs.data(), l.data);
      } else if (l.block) {
        auto block = l.block;
        auto work = [block, addrs] { (*block)(UInt32(addrs.size()), addrs.data()); };
        if (l.queue) {
          l.queue(work);
        } else {
          work();
        }
      }
    }
  }

  std::mutex mutex_;  // fd_, pending_, started_
  std::condition_variable cv_;
  int fd_ = -1;
  bool started_ = false;
  bool firstAttemptDone_ = false;
  uint64_t nextID_ = 1;
  std::map<uint64_t, Pending> pending_;

  std::mutex eventMutex_;
  std::condition_variable eventCv_;
  std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>>> events_;

  std::recursive_mutex listenerMutex_;  // held while listeners run, so Remove waits for them
  std::vector<Listener> listeners_;

  std::mutex procMutex_;  // procs_ and their running parts
  std::vector<OpaqueAudioIOProcID*> procs_;
};

OSStatus getValue(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                  const void* qualifier, wire::Value* out) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  nlohmann::json msg{{"op", "get"}, {"obj", object}, {"addr", wire::encodeAddress(*address)}};
  if (qualifier != nullptr && qualifierSize == sizeof(CFTypeRef)) {
    CFTypeRef q;
    std::memcpy(&q, qualifier, sizeof q);
    msg["qual"] = nv::audio::cfToJson(q);
  }
  nlohmann::json reply;
  const OSStatus st = Client::get().call(msg, &reply);
  if (st != 0) return st;
  auto v = reply.contains("v") ? wire::decodeValue(reply["v"]) : std::nullopt;
  if (!v) return kAudioHardwareUnspecifiedError;
  *out = std::move(*v);
  return kAudioHardwareNoError;
}

UInt32 byteSize(const wire::Value& v) {
  switch (v.kind) {
    case wire::Kind::U32: return UInt32(v.u32.size() * 4);
    case wire::Kind::F32: return 4;
    case wire::Kind::F64: return 8;
    case wire::Kind::Asbd: return sizeof(AudioStreamBasicDescription);
    case wire::Kind::String: return sizeof(CFStringRef);
    case wire::Kind::PropertyList: return sizeof(CFPropertyListRef);
    case wire::Kind::BufferList: return nvAudioBufferListSize(UInt32(v.u32.size()));
    case wire::Kind::CustomInfo: return UInt32(v.custom.size() * sizeof(AudioServerPlugInCustomPropertyInfo));
  }
  return 0;
}

}  // namespace

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  nlohmann::json reply;
  if (Client::get().call({{"op", "has"}, {"obj", object}, {"addr", wire::encodeAddress(*address)}}, &reply) != 0)
    return false;
  return reply.contains("has") && reply["has"] == true;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable) {
  if (address == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  nlohmann::json reply;
  const OSStatus st =
      Client::get().call({{"op", "settable"}, {"obj", object}, {"addr", wire::encodeAddress(*address)}}, &reply);
  if (st != 0) return st;
  *outIsSettable = reply.contains("settable") && reply["settable"] == true;
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData,
                                        UInt32* outDataSize) {
  if (outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  wire::Value v;
  const OSStatus st = getValue(object, address, qualifierDataSize, qualifierData, &v);
  if (st != 0) return st;
  *outDataSize = byteSize(v);
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32* ioDataSize, void* outData) {
  if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  wire::Value v;
  const OSStatus st = getValue(object, address, qualifierDataSize, qualifierData, &v);
  if (st != 0) return st;
  const UInt32 room = *ioDataSize;
  switch (v.kind) {
    case wire::Kind::U32: {
      const UInt32 n = std::min<UInt32>(room / 4, UInt32(v.u32.size()));
      if (n == 0 && !v.u32.empty()) return kAudioHardwareBadPropertySizeError;
      if (n > 0) std::memcpy(outData, v.u32.data(), size_t(n) * 4);
      *ioDataSize = n * 4;
      return kAudioHardwareNoError;
    }
    case wire::Kind::CustomInfo: {
      const UInt32 each = sizeof(AudioServerPlugInCustomPropertyInfo);
      const UInt32 n = std::min<UInt32>(room / each, UInt32(v.custom.size()));
      if (n > 0) std::memcpy(outData, v.custom.data(), size_t(n) * each);
      *ioDataSize = n * each;
      return kAudioHardwareNoError;
    }
    case wire::Kind::BufferList: {
      const UInt32 need = nvAudioBufferListSize(UInt32(v.u32.size()));
      if (room < need) return kAudioHardwareBadPropertySizeError;
      std::memset(outData, 0, need);
      auto* list = static_cast<AudioBufferList*>(outData);
      list->mNumberBuffers = UInt32(v.u32.size());
      for (size_t k = 0; k < v.u32.size(); ++k) list->mBuffers[k].mNumberChannels = v.u32[k];
      *ioDataSize = need;
      return kAudioHardwareNoError;
    }
    default:
      break;
  }
  const UInt32 need = byteSize(v);
  if (room < need) return kAudioHardwareBadPropertySizeError;
  switch (v.kind) {
    case wire::Kind::F32: {
      const float f = float(v.f64);
      std::memcpy(outData, &f, 4);
      break;
    }
    case wire::Kind::F64:
      std::memcpy(outData, &v.f64, 8);
      break;
    case wire::Kind::Asbd:
      std::memcpy(outData, &v.asbd, sizeof v.asbd);
      break;
    case wire::Kind::String: {
      CFStringRef s = nv::audio::cfString(v.text);
      std::memcpy(outData, &s, sizeof s);
      break;
    }
    case wire::Kind::PropertyList: {
      CFPropertyListRef p = nv::audio::cfFromJson(v.plist);
      std::memcpy(outData, &p, sizeof p);
      break;
    }
    default:
      return kAudioHardwareUnspecifiedError;
  }
  *ioDataSize = need;
  return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32 inDataSize, const void* inData) {
  if (address == nullptr || inData == nullptr) return kAudioHardwareIllegalOperationError;
  wire::Value v;
  const AudioObjectPropertySelector sel = address->mSelector;
  if (object == kAudioObjectSystemObject && (sel == kAudioHardwarePropertyDefaultInputDevice ||
                                             sel == kAudioHardwarePropertyDefaultOutputDevice)) {
    if (inDataSize < 4) return kAudioHardwareBadPropertySizeError;
    v.kind = wire::Kind::U32;
    v.u32.resize(1);
    std::memcpy(v.u32.data(), inData, 4);
  } else if (sel == kAudioDevicePropertyNominalSampleRate) {
    if (inDataSize < 8) return kAudioHardwareBadPropertySizeError;
    v.kind = wire::Kind::F64;
    std::memcpy(&v.f64, inData, 8);
  } else {
    // Anything else settable is a custom property, which carries a property list.
    if (inDataSize < sizeof(CFPropertyListRef)) return kAudioHardwareBadPropertySizeError;
    CFPropertyListRef p;
    std::memcpy(&p, inData, sizeof p);
    v.kind = wire::Kind::PropertyList;
    v.plist = nv::audio::cfToJson(p);
  }
  nlohmann::json reply;
  return Client::get().call({{"op", "set"}, {"obj", object}, {"addr", wire::encodeAddress(*address)},
                             {"v", wire::encodeValue(v)}},
                            &reply);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
  if (address == nullptr || listener == nullptr) return kAudioHardwareIllegalOperationError;
  return Client::get().addListener({object, *address, listener, clientData, {}, {}});
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData) {
  if (address == nullptr || listener == nullptr) return kAudioHardwareIllegalOperationError;
  return Client::get().removeListener({object, *address, listener, clientData, {}, {}});
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             AudioListenerQueue queue, AudioObjectPropertyListenerBlock block) {
  if (address == nullptr || !block) return kAudioHardwareIllegalOperationError;
  return Client::get().addListener({object, *address, nullptr, nullptr, std::move(queue), std::move(block)});
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                AudioListenerQueue, AudioObjectPropertyListenerBlock block) {
  if (address == nullptr || !block) return kAudioHardwareIllegalOperationError;
  return Client::get().removeListener({object, *address, nullptr, nullptr, {}, std::move(block)});
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID) {
  if (proc == nullptr || outID == nullptr) return kAudioHardwareIllegalOperationError;
  Client& c = Client::get();
  std::lock_guard<std::mutex> lock(c.procMutex());
  nlohmann::json reply;
  const OSStatus st = c.call({{"op", "ioproc_create"}, {"dev", device}}, &reply);
  if (st != 0) return st;
  static std::atomic<uint64_t> nextToken{1};
  auto* p = new OpaqueAudioIOProcID();
  p->device = device;
  p->proc = proc;
  p->clientData = clientData;
  p->token = nextToken.fetch_add(1);
  c.procs().push_back(p);
  *outID = p;
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  Client& c = Client::get();
  std::unique_lock<std::mutex> lock(c.procMutex());
  auto it = std::find(c.procs().begin(), c.procs().end(), procID);
  if (it == c.procs().end() || procID->device != device) return kAudioHardwareIllegalOperationError;
  c.procs().erase(it);
  Client::stopThread(procID);
  nlohmann::json reply;
  if (procID->started) c.call({{"op", "stop"}, {"token", procID->token}}, &reply);
  c.call({{"op", "ioproc_destroy"}, {"dev", device}}, &reply);
  delete procID;
  return kAudioHardwareNoError;
}

namespace {
// Whether procID is a live IOProc of device. procMutex held.
bool knownProc(Client& c, AudioObjectID device, AudioDeviceIOProcID procID) {
  return std::find(c.procs().begin(), c.procs().end(), procID) != c.procs().end() && procID->device == device;
}
}  // namespace

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  Client& c = Client::get();
  std::lock_guard<std::mutex> lock(c.procMutex());
  if (!knownProc(c, device, procID)) return kAudioHardwareIllegalOperationError;
  if (procID->started) return kAudioHardwareNoError;
  const OSStatus st = c.startProc(procID);
  if (st == 0) procID->started = true;
  return st;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  Client& c = Client::get();
  std::lock_guard<std::mutex> lock(c.procMutex());
  if (!knownProc(c, device, procID)) return kAudioHardwareIllegalOperationError;
  if (!procID->started) return kAudioHardwareNoError;
  procID->started = false;
  Client::stopThread(procID);
  nlohmann::json reply;
  c.call({{"op", "stop"}, {"token", procID->token}}, &reply);
  return kAudioHardwareNoError;
}

namespace nv::audio {

OSStatus requestServerReload() {
  nlohmann::json reply;
  return Client::get().call({{"op", "reload"}}, &reply);
}

bool clientConnected() { return Client::get().connected(); }

}  // namespace nv::audio
