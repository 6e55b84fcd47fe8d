/*
 * Serves audio clients from one poll loop that turns socket messages into replies, signals into a
 * reload or an exit, and plug-in notifications into broadcasts. start() must succeed before run(),
 * because the loop polls the descriptors it opens. A message passes through handle(), request()
 * and send(), and flush() writes what send() had to queue. The device, connection and stream
 * tables belong to the loop's thread and have no lock; plug-in threads only append to changes_
 * under changesMutex_ and wake the loop. Failed connections are noted in dead_ and dropped at the
 * end of a pass, so references to a Connection stay valid while its event is handled.
 */
#include "Platform/Audio/Server/audio_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "Platform/Audio/Base/io_ring.h"
#include "Platform/Audio/Server/simulated_device.h"
#include "Platform/Console/console_user.h"

namespace nv::audio::server {
namespace {

// Every user may hold this many connections, so one cannot lock out the others (the console
// user's daemon, the audio server's own helpers).
constexpr nv::host::PeerCaps kConnectionCaps{32, 16, 256};
// Streams of one connection and of one account, so that no client takes a device's stream slots
// (DeviceIO::kMaxStreams) from the others.
constexpr size_t kMaxStreamsPerConnection = 8;
constexpr size_t kMaxStreamsPerUid = 16;
// What may wait for a client that does not read before it is dropped.
constexpr size_t kMaxQueuedMessages = 64;
// 1048576 bytes, measured on the JSON text; whichever of the two limits is reached first applies.
constexpr size_t kMaxQueuedBytes = 1 << 20;

AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

// Hashes the UID with 32-bit FNV-1a and folds the result into 100 to 1000000099. The UID "a"
// hashes to 3826002220, which gives 826002320. Two UIDs can still share a result, so the ID a
// device really gets is settled in addDevice().
AudioObjectID deviceIDForUID(const std::string& uid) {
  uint32_t h = 2166136261u;
  // The bytes are read as unsigned: a signed char above 127 would be sign-extended and give a
  // different ID.
  for (unsigned char c : uid) h = (h ^ c) * 16777619u;
  return 100 + h % 1000000000u;
}

AudioServer::AudioServer() : caps_(kConnectionCaps) {}

AudioServer::~AudioServer() {
  for (auto& [fd, c] : connections_) {
    for (auto& o : c.out) {
      for (int d : o.fds) ::close(d);
    }
    ::close(fd);
  }
  connections_.clear();
  // The IO objects go first, while the devices they were built on still exist. The devices go
  // next, and the plug-ins last, because plug-in devices are created from them and Hosted keeps
  // raw pointers to them.
  for (auto& h : devices_) h.io.reset();
  devices_.clear();
  plugIns_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(wire::serverSocketPath().c_str());
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The order matters: wakeFd_ must exist before a plug-in is loaded, since the notification
// callback writes to it, and the defaults can be chosen only once the devices are known. After a
// failure the descriptors opened so far stay in their members for the destructor to close.
bool AudioServer::start(std::string* error) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // A signalfd delivers only signals that are blocked; an unblocked one would still take its
  // normal action. It is non-blocking so that the read loop in run() ends when no signal is left.
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    *error = "signalfd/eventfd failed";
    return false;
  }
  const auto path = wire::serverSocketPath();
  std::error_code ec;
  // An error here is not reported by itself; if the directory is missing, bind() below fails and
  // gives the reason.
  std::filesystem::create_directories(path.parent_path(), ec);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero needs a byte too: with Linux's 108-byte
  // sun_path, the longest path that fits has 107 characters.
  if (path.string().size() >= sizeof sa.sun_path) {
    *error = "socket path too long: " + path.string();
    return false;
  }
  std::strcpy(sa.sun_path, path.c_str());
  ::unlink(path.c_str());
  // bind() refuses a path that already exists, hence the unlink just before. SOCK_SEQPACKET keeps
  // message boundaries, so messages need no framing of their own.
  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    *error = "cannot listen on " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // Every process may be an audio client.
  ::chmod(path.c_str(), 0666);
  reloadConfig();
  loadPlugIns();
  chooseDefaults(false);
  log_.notice("coreaudiod: serving %zu devices on %s", devices_.size(), path.string());
  return true;
}

int AudioServer::run() {
  for (;;) {
    // Rebuilt on each pass, since connections come and go and their queues fill and empty. Entries
    // 0 to 2 are fixed, and the connections start at index 3.
    std::vector<pollfd> fds;
    fds.push_back({signalFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [fd, c] : connections_) {
      // POLLOUT is asked for only while something is queued. An idle socket is nearly always
      // writable, so asking every time would make poll() return at once and the loop spin.
      fds.push_back({fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log_.error("coreaudiod: poll failed: %s", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo si{};
      // Reads until no signal is pending. Only three signals are in the set, so whatever is not
      // SIGHUP is SIGTERM or SIGINT.
      while (::read(signalFd_, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
          log_.notice("coreaudiod: SIGHUP, re-reading devices.json");
          reloadConfig();
          chooseDefaults(true);
        } else {
          log_.notice("coreaudiod: exiting on signal %u", si.ssi_signo);
          return 0;
        }
      }
    }
    if (fds[1].revents != 0) {
      // Reading resets the eventfd to zero, so three notifications since the last pass cost one
      // drain. The read comes before the drain: a change added after the drain then raises the
      // counter again and wakes the next poll().
      uint64_t n;
      (void)::read(wakeFd_, &n, sizeof n);
      drainPlugInChanges();
    }
    // Connections accepted here are not in fds yet and are first polled on the next pass.
    if (fds[2].revents != 0) accept();
    for (size_t k = 3; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto it = connections_.find(fds[k].fd);
      if (it == connections_.end()) continue;
      // Older queued messages are written before a new request is handled, which may leave room to
      // send its reply directly.
      if ((fds[k].revents & POLLOUT) != 0) flush(it->second);
      // poll() also reports hang-ups and errors that were not asked for. They go to handle(),
      // which marks the connection dead when receiving fails.
      if ((fds[k].revents & ~POLLOUT) != 0) handle(it->second);
    }
    std::vector<int> dead;
    // drop() can stop a stream and so broadcast, and a failed send appends to dead_. Swapping the
    // list out first keeps the vector being walked unchanged.
    dead.swap(dead_);
    for (int fd : dead) drop(fd);
  }
}

// ---- Devices ----

AudioServer::Hosted* AudioServer::find(AudioObjectID id) {
  // The pointer returned points into devices_, so it is invalid after a device is added, removed
  // or moved within the list.
  for (auto& h : devices_) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

// Takes ownership of the device and appends it under a free ID. A UID already in use is refused,
// because saved defaults and the UID lookup identify a device by UID alone. Telling clients about
// the new list is left to the caller.
bool AudioServer::addDevice(std::unique_ptr<ServerDevice> device, LoadedPlugIn* plugIn,
                            AudioObjectID object) {
  AudioObjectID id = deviceIDForUID(device->uid());
  for (const auto& h : devices_) {
    if (h.device->uid() == device->uid()) {
      log_.error("coreaudiod: a device with UID %s is already present; ignored", device->uid());
      return false;
    }
  }
  while (find(id) != nullptr) ++id;  // two UIDs with one hash: the later one moves on
  Hosted h;
  h.id = id;
  // DeviceIO is built on the device object itself, not on the unique_ptr, so moving the pointer
  // into h, and h into the vector, does not relocate that object.
  h.io = std::make_unique<DeviceIO>(*device);
  h.device = std::move(device);
  h.plugIn = plugIn;
  h.plugInObject = object;
  log_.notice("coreaudiod: device %u \"%s\" (%s) in=%u out=%u", id, h.device->name(), h.device->uid(),
              h.device->inputChannels(), h.device->outputChannels());
  devices_.push_back(std::move(h));
  return true;
}

// Undoes everything that hangs on the device while find() can still return it: streams first, then
// the device clients, then the IO object, then the device. The caller announces the changed list
// and chooses the defaults again.
void AudioServer::removeDevice(AudioObjectID id) {
  Hosted* h = find(id);
  if (h == nullptr) return;
  for (auto& [fd, c] : connections_) {
    // The tokens are copied out first because stopStream() erases from c.streams, which would
    // invalidate the iterator of a loop over it.
    std::vector<uint64_t> tokens;
    for (auto& [token, stream] : c.streams) {
      if (stream.dev == id) tokens.push_back(token);
    }
    for (uint64_t t : tokens) stopStream(c, t);
    auto it = c.clients.find(id);
    if (it != c.clients.end()) {
      h->device->removeClient(it->second.clientID, c.pid);
      c.clients.erase(it);
    }
  }
  log_.notice("coreaudiod: device %u (%s) removed", id, h->device->uid());
  h->io.reset();
  // The pointer's offset from the start of the vector is the index to erase; h must not be used
  // afterwards.
  devices_.erase(devices_.begin() + (h - devices_.data()));
  broadcast(id, {addr(kAudioDevicePropertyDeviceIsAlive)});
}

// Brings the simulated devices in line with the configuration and leaves unchanged ones running. A
// refused configuration changes nothing. Callers follow with chooseDefaults(), as a device that
// was a default may be gone.
void AudioServer::reloadConfig() {
  DevicesConfig cfg;
  std::string error;
  if (!loadDevicesConfig(&cfg, &error)) {
    log_.error("coreaudiod: devices.json refused: %s", error);
    return;
  }
  bool changed = false;
  // Devices that went away or changed their description.
  std::vector<AudioObjectID> gone;
  for (const auto& h : devices_) {
    if (h.plugIn != nullptr) continue;
    // The cast relies on plugIn being null only for devices this method created, which are
    // SimulatedDevice objects.
    auto* sim = static_cast<SimulatedDevice*>(h.device.get());
    auto it = std::find_if(cfg.devices.begin(), cfg.devices.end(),
                           [&](const DeviceConfig& d) { return d.uid == sim->uid(); });
    // A device whose description changed is removed here and created again below. Its ID is
    // derived from the UID, so it normally comes back under the same one.
    if (it == cfg.devices.end() || it->source != sim->config().source) gone.push_back(h.id);
  }
  // IDs are collected before removal because removeDevice() erases from the vector the loop above
  // walks.
  for (AudioObjectID id : gone) {
    removeDevice(id);
    changed = true;
  }
  // New devices, in the file's order, ahead of the plug-ins' devices.
  size_t simCount = 0;
  for (const auto& h : devices_) simCount += h.plugIn == nullptr ? 1 : 0;
  for (const auto& d : cfg.devices) {
    bool present = false;
    for (const auto& h : devices_) present = present || (h.plugIn == nullptr && h.device->uid() == d.uid);
    if (present) continue;
    auto dev = SimulatedDevice::create(d, &error);
    if (!dev) {
      log_.error("coreaudiod: device %s not created: %s", d.uid, error);
      continue;
    }
    // addDevice() appends, so the new entry is rotated into place. With two simulated and three
    // plug-in devices it lands at index 5 and moves to index 2, and the plug-in devices shift to 3
    // to 5.
    if (addDevice(std::move(dev), nullptr, 0)) {
      // Keep simulated devices before plug-in devices in the list.
      std::rotate(devices_.begin() + long(simCount), devices_.end() - 1, devices_.end());
      ++simCount;
      changed = true;
    }
  }
  // An empty setting keeps the earlier wish, including one a client set; a non-empty one replaces
  // it.
  if (!cfg.defaultInput.empty()) wantedInput_ = cfg.defaultInput;
  if (!cfg.defaultOutput.empty()) wantedOutput_ = cfg.defaultOutput;
  config_ = std::move(cfg);
  if (changed) broadcast(kAudioObjectSystemObject, {addr(kAudioHardwarePropertyDevices)});
}

void AudioServer::loadPlugIns() {
  for (const auto& bundle : findPlugInBundles()) {
    std::string error;
    // May run on a plug-in's thread, so it only queues the change and wakes the loop. The
    // destructor clears plugIns_ before it closes wakeFd_, so the descriptor outlives the plug-ins
    // that use this callback.
    auto sink = [this](LoadedPlugIn* p, AudioObjectID object, std::vector<AudioObjectPropertyAddress> a) {
      {
        std::lock_guard<std::mutex> lock(changesMutex_);
        changes_.push_back({p, object, std::move(a)});
      }
      const uint64_t one = 1;
      (void)::write(wakeFd_, &one, sizeof one);
    };
    auto p = LoadedPlugIn::load(bundle, sink, &error);
    if (!p) {
      log_.error("coreaudiod: plug-in %s not loaded: %s", bundle.filename().string(), error);
      continue;
    }
    log_.notice("coreaudiod: loaded plug-in %s (%s %s)", bundle.filename().string(),
                p->info().identifier, p->info().version);
    // Stored before the scan because each Hosted keeps the raw pointer. The object is owned
    // through a unique_ptr, so it stays put when the vector grows.
    plugIns_.push_back(std::move(p));
    rescanPlugIn(plugIns_.back().get());
  }
}

// Compares the plug-in's current device objects with those hosted for it, removes the missing ones
// and adds the new ones. Nothing is announced when both lists agree.
void AudioServer::rescanPlugIn(LoadedPlugIn* p) {
  const std::vector<AudioObjectID> now = p->deviceIDs();
  bool changed = false;
  std::vector<AudioObjectID> gone;
  for (const auto& h : devices_) {
    if (h.plugIn == p && std::find(now.begin(), now.end(), h.plugInObject) == now.end())
      gone.push_back(h.id);
  }
  for (AudioObjectID id : gone) {
    removeDevice(id);
    changed = true;
  }
  for (AudioObjectID object : now) {
    bool known = false;
    for (const auto& h : devices_) known = known || (h.plugIn == p && h.plugInObject == object);
    if (known) continue;
    auto dev = PlugInDevice::create(*p, object);
    // An object for which no device could be created or added stays unknown, so the next scan
    // tries it again.
    if (dev && addDevice(std::move(dev), p, object)) changed = true;
  }
  if (changed) {
    broadcast(kAudioObjectSystemObject, {addr(kAudioHardwarePropertyDevices)});
    chooseDefaults(true);
  }
}

void AudioServer::chooseDefaults(bool notify) {
  // Tries the wanted UID, then the present default, then the first simulated device that
  // qualifies. If the wanted device is unplugged, the wish is kept, so the device becomes the
  // default again once it returns.
  auto pick = [&](bool input, const std::string& wanted, AudioObjectID current) -> AudioObjectID {
    auto usable = [&](const Hosted& h) {
      return (input ? h.device->inputChannels() : h.device->outputChannels()) > 0;
    };
    for (const auto& h : devices_)
      if (h.device->uid() == wanted && usable(h)) return h.id;
    for (const auto& h : devices_)
      if (h.id == current && usable(h)) return h.id;
    // A plug-in's device becomes the default only when asked for: installing a virtual device
    // does not take the user's microphone away.
    for (const auto& h : devices_)
      if (usable(h) && !h.device->fromPlugIn() && h.device->canBeDefault(input)) return h.id;
    return kAudioObjectUnknown;
  };
  const AudioObjectID in = pick(true, wantedInput_, defaultInput_);
  const AudioObjectID out = pick(false, wantedOutput_, defaultOutput_);
  std::vector<AudioObjectPropertyAddress> changed;
  if (in != defaultInput_) changed.push_back(addr(kAudioHardwarePropertyDefaultInputDevice));
  if (out != defaultOutput_) changed.push_back(addr(kAudioHardwarePropertyDefaultOutputDevice));
  defaultInput_ = in;
  defaultOutput_ = out;
  if (notify && !changed.empty()) broadcast(kAudioObjectSystemObject, changed);
}

// The queue is swapped out so that the mutex is not held during the work: rescanPlugIn() calls
// into the plug-in, and a notification raised from there would need the same mutex.
void AudioServer::drainPlugInChanges() {
  std::vector<PendingChange> changes;
  {
    std::lock_guard<std::mutex> lock(changesMutex_);
    changes.swap(changes_);
  }
  for (auto& ch : changes) {
    // The pointer is compared with the loaded plug-ins before it is followed; an entry for one
    // that is not in the list is skipped.
    if (std::none_of(plugIns_.begin(), plugIns_.end(), [&](auto& p) { return p.get() == ch.plugIn; }))
      continue;
    // A change on the plug-in object itself may mean a different device list, so it leads to a
    // scan whatever the addresses are.
    if (ch.object == kAudioObjectPlugInObject) {
      rescanPlugIn(ch.plugIn);
      continue;
    }
    for (const auto& h : devices_) {
      if (h.plugIn == ch.plugIn && h.plugInObject == ch.object) broadcast(h.id, ch.addresses);
    }
  }
}

// ---- Connections ----

void AudioServer::accept() {
  // Accepts all waiting clients; the listening socket is non-blocking, so accept4() fails once
  // none is left.
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    std::shared_ptr<void> slot;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !(slot = caps_.admit(cred.uid, cred.pid))) {
      ::close(fd);  // gone already, or over its user's or process's share
      continue;
    }
    Connection c;
    c.fd = fd;
    c.pid = cred.pid;
    c.uid = cred.uid;
    c.slot = std::move(slot);
    connections_.emplace(fd, std::move(c));
  }
}

// Ends the streams before the device clients they belong to, then closes what is left. An fd
// listed twice in dead_ is harmless within one pass, as the second call finds no entry.
void AudioServer::drop(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  std::vector<uint64_t> tokens;
  for (auto& [token, stream] : c.streams) tokens.push_back(token);
  for (uint64_t t : tokens) stopStream(c, t);
  for (auto& [dev, dc] : c.clients) {
    if (Hosted* h = find(dev)) h->device->removeClient(dc.clientID, c.pid);
  }
  for (auto& o : c.out) {
    for (int d : o.fds) ::close(d);
  }
  ::close(fd);
  connections_.erase(it);
}

void AudioServer::handle(Connection& c) {
  nlohmann::json m;
  std::vector<int> fds;
  const int r = wire::recvMessage(c.fd, &m, &fds);
  for (int fd : fds) ::close(fd);  // clients send no descriptors
  // Covers both a closed connection and a failed receive. Descriptors are closed before this test
  // so that none leaks on the early return.
  if (r <= 0) {
    dead_.push_back(c.fd);
    return;
  }
  std::vector<int> out;
  nlohmann::json reply = request(c, m, &out);
  if (reply.is_null()) {
    for (int fd : out) ::close(fd);
    return;
  }
  send(c, std::move(reply), std::move(out));
}

void AudioServer::send(Connection& c, nlohmann::json message, std::vector<int> fds) {
  auto closeAll = [&] {
    for (int fd : fds) ::close(fd);
  };
  // A direct send is tried only with an empty queue; otherwise a new message would overtake older
  // ones. The receiver gets its own duplicates of passed descriptors, so the local ones are closed
  // after a successful send.
  if (c.out.empty()) {
    if (wire::sendMessage(c.fd, message, fds, true) == 0) {
      closeAll();
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      closeAll();
      dead_.push_back(c.fd);
      return;
    }
  }
  const size_t bytes = message.dump().size();
  if (c.out.size() >= kMaxQueuedMessages || c.outBytes + bytes > kMaxQueuedBytes) {
    closeAll();
    // One broadcast after another can meet the same full queue before the loop drops the
    // connection; the check keeps it to one log line and one entry.
    if (std::find(dead_.begin(), dead_.end(), c.fd) == dead_.end()) {
      log_.notice("coreaudiod: client pid %d does not read; dropped", int(c.pid));
      dead_.push_back(c.fd);
    }
    return;
  }
  c.outBytes += bytes;
  c.out.push_back({std::move(message), std::move(fds), bytes});
}

// Stops at the first message that does not fit. It stays at the front with its descriptors until
// the next POLLOUT, or until drop() closes them.
void AudioServer::flush(Connection& c) {
  while (!c.out.empty()) {
    Outgoing& o = c.out.front();
    if (wire::sendMessage(c.fd, o.message, o.fds, true) != 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) dead_.push_back(c.fd);
      return;
    }
    for (int fd : o.fds) ::close(fd);
    c.outBytes -= o.bytes;
    c.out.pop_front();
  }
}

// Each reply carries the request's ID in "re", or 0 when it had none, and a status in "st". A
// known operation with missing or badly typed arguments matches no branch and ends as an illegal
// operation.
nlohmann::json AudioServer::request(Connection& c, const nlohmann::json& m, std::vector<int>* fdsOut) {
  nlohmann::json reply;
  const auto id = m.contains("id") && m["id"].is_number_unsigned() ? m["id"].get<uint64_t>() : 0;
  reply["re"] = id;
  const std::string op = m.contains("op") && m["op"].is_string() ? m["op"].get<std::string>() : "";
  const auto obj = wire::getU32(m, "obj");
  const auto a = m.contains("addr") ? wire::decodeAddress(m["addr"]) : std::nullopt;
  OSStatus st = kAudioHardwareNoError;
  if (op == "get" && obj && a) {
    wire::Value v;
    st = getProperty(c, *obj, *a, m.contains("qual") ? m["qual"] : nlohmann::json(), &v);
    if (st == 0) reply["v"] = wire::encodeValue(v);
  } else if (op == "has" && obj && a) {
    wire::Value v;
    reply["has"] = getProperty(c, *obj, *a, m.contains("qual") ? m["qual"] : nlohmann::json(), &v) == 0;
  } else if (op == "settable" && obj && a) {
    const bool system = *obj == kAudioObjectSystemObject &&
                        (a->mSelector == kAudioHardwarePropertyDefaultInputDevice ||
                         a->mSelector == kAudioHardwarePropertyDefaultOutputDevice);
    Hosted* h = find(*obj);
    reply["settable"] =
        (system && mayUseInput(c)) || (h != nullptr && h->device->customSettable(*a));
  } else if (op == "set" && obj && a && m.contains("v")) {
    const auto v = wire::decodeValue(m["v"]);
    st = v ? setProperty(c, *obj, *a, *v) : kAudioHardwareBadPropertySizeError;
  } else if ((op == "ioproc_create" || op == "ioproc_destroy") && wire::getU32(m, "dev")) {
    const AudioObjectID dev = *wire::getU32(m, "dev");
    Hosted* h = find(dev);
    if (h == nullptr) {
      st = kAudioHardwareBadDeviceError;
    } else if (op == "ioproc_create" && h->device->inputChannels() > 0 && !mayUseInput(c)) {
      // The refusal covers the whole device, even for a client that wants only its output, since
      // one ring is created with both directions.
      st = kAudioHardwareIllegalOperationError;
      log_.notice("coreaudiod: input refused to pid %d (uid %u): not the console user", int(c.pid),
                  unsigned(c.uid));
    } else if (op == "ioproc_create") {
      DevClient& dc = c.clients[dev];
      // Only a connection's first IOProc registers a device client. Two creates give one clientID
      // with ioprocs at 2, and the second destroy releases it. IDs start at 1, so 0 means not
      // registered.
      if (dc.ioprocs == 0 && dc.clientID == 0) {
        dc.clientID = nextClientID_++;
        st = h->device->addClient(dc.clientID, c.pid);
        if (st != 0) c.clients.erase(dev);
      }
      // Looked up again because dc refers to an erased entry when addClient() failed.
      if (st == 0) ++c.clients[dev].ioprocs;
    } else {
      auto it = c.clients.find(dev);
      if (it == c.clients.end()) {
        st = kAudioHardwareIllegalOperationError;
      } else if (--it->second.ioprocs <= 0) {
        releaseClient(c, dev);
      }
    }
  } else if (op == "start" && wire::getU32(m, "dev") && m.contains("token") &&
             m["token"].is_number_unsigned()) {
    st = startStream(c, *wire::getU32(m, "dev"), m["token"].get<uint64_t>(), fdsOut, &reply);
  } else if (op == "stop" && m.contains("token") && m["token"].is_number_unsigned()) {
    stopStream(c, m["token"].get<uint64_t>());
  } else if (op == "reload") {
    // Changing the devices is for the administrator and the server's own account.
    if (c.uid != 0 && c.uid != ::geteuid()) {
      st = kAudioHardwareIllegalOperationError;
    } else {
      reloadConfig();
      chooseDefaults(true);
    }
  } else {
    st = kAudioHardwareIllegalOperationError;
  }
  reply["st"] = st;
  return reply;
}

bool AudioServer::mayUseInput(const Connection& c) const {
  if (c.uid == 0 || c.uid == ::geteuid()) return true;
  const std::optional<nv::console::ConsoleUser> user = nv::console::consoleUser();
  return user && user->uid == c.uid;
}

// Stops the streams first, so that stopIO() reaches the device before removeClient(). stopStream()
// leaves c.clients alone, which keeps the iterator valid.
void AudioServer::releaseClient(Connection& c, AudioObjectID dev) {
  auto it = c.clients.find(dev);
  if (it == c.clients.end()) return;
  std::vector<uint64_t> tokens;
  for (auto& [token, stream] : c.streams) {
    if (stream.dev == dev) tokens.push_back(token);
  }
  for (uint64_t t : tokens) stopStream(c, t);
  if (Hosted* h = find(dev)) h->device->removeClient(it->second.clientID, c.pid);
  c.clients.erase(dev);
}

// Needs an earlier "ioproc_create" for the device on the same connection. The counters and the
// stream table change only after every step that can fail, so a failed start leaves no entry
// behind.
OSStatus AudioServer::startStream(Connection& c, AudioObjectID dev, uint64_t token,
                                  std::vector<int>* fdsOut, nlohmann::json* reply) {
  Hosted* h = find(dev);
  if (h == nullptr) return kAudioHardwareBadDeviceError;
  auto it = c.clients.find(dev);
  if (it == c.clients.end()) return kAudioHardwareIllegalOperationError;
  // Starting a token that already runs succeeds without a second ring; the reply then has no
  // "ring" and no descriptor.
  if (c.streams.count(token) != 0) return kAudioHardwareNoError;
  // Checked again here because the console user may have changed since the IOProc was created.
  if (h->device->inputChannels() > 0 && !mayUseInput(c)) return kAudioHardwareIllegalOperationError;
  size_t ofUid = 0;
  for (const auto& [fd, other] : connections_)
    ofUid += other.uid == c.uid ? other.streams.size() : 0;
  // Two connections with 8 streams each use up an account's 16, so a third connection of that user
  // gets none.
  if (c.streams.size() >= kMaxStreamsPerConnection || ofUid >= kMaxStreamsPerUid) {
    log_.notice("coreaudiod: stream refused to pid %d (uid %u): over its share", int(c.pid),
                unsigned(c.uid));
    return kAudioHardwareIllegalOperationError;
  }
  DevClient& dc = it->second;
  auto ring = std::make_unique<IoRing>();
  if (!ring->create(h->device->inputChannels(), h->device->outputChannels(), h->device->bufferFrames(),
                    h->device->rate()))
    return kAudioHardwareUnspecifiedError;
  // The device is started once per client, with its first stream; stopStream() makes the matching
  // stopIO() call when the count returns to 0.
  if (dc.started == 0) {
    const OSStatus st = h->device->startIO(dc.clientID);
    if (st != 0) return st;
  }
  const bool wasRunning = h->io->running();
  // Duplicated before the ring moves into the IO object. The copy goes to the client and is closed
  // here once sent, while the ring keeps its own descriptor.
  const int fd = ::dup(ring->fd());
  const uint64_t key = nextStreamKey_++;
  if (fd < 0 || !h->io->addStream(key, dc.clientID, std::move(ring))) {
    if (fd >= 0) ::close(fd);
    // Undone only if this call started the device; otherwise other streams of the client still
    // need it.
    if (dc.started == 0) h->device->stopIO(dc.clientID);
    return kAudioHardwareUnspecifiedError;
  }
  ++dc.started;
  c.streams[token] = Connection::Stream{dev, key};
  fdsOut->push_back(fd);
  (*reply)["ring"] = true;
  if (!wasRunning) {
    log_.notice("coreaudiod: IO started on device %u", dev);
    broadcast(dev, {addr(kAudioDevicePropertyDeviceIsRunningSomewhere)});
  }
  return kAudioHardwareNoError;
}

// Ignores an unknown token, so a repeated stop has no effect. dev and key are copied before the
// entry is erased, because both are needed afterwards.
void AudioServer::stopStream(Connection& c, uint64_t token) {
  auto it = c.streams.find(token);
  if (it == c.streams.end()) return;
  const auto [dev, key] = it->second;
  c.streams.erase(it);
  Hosted* h = find(dev);
  if (h == nullptr) return;
  h->io->removeStream(key);
  auto ci = c.clients.find(dev);
  if (ci != c.clients.end() && --ci->second.started == 0) h->device->stopIO(ci->second.clientID);
  // Announced only when the last stream of all clients has gone, the counterpart of the wasRunning
  // test in startStream().
  if (!h->io->running()) {
    log_.notice("coreaudiod: IO stopped on device %u", dev);
    broadcast(dev, {addr(kAudioDevicePropertyDeviceIsRunningSomewhere)});
  }
}

// Goes to every connection, including the one whose request caused it. As that happens inside
// request(), the event is sent or queued ahead of the reply.
void AudioServer::broadcast(AudioObjectID obj, const std::vector<AudioObjectPropertyAddress>& addresses) {
  nlohmann::json ev;
  ev["ev"] = "props";
  ev["obj"] = obj;
  ev["addrs"] = nlohmann::json::array();
  for (const auto& a : addresses) ev["addrs"].push_back(wire::encodeAddress(a));
  // Queued behind what each client has not read yet, in order; a connection that failed is
  // dropped by the loop, not here: a request may be using it.
  for (auto& [fd, c] : connections_) send(c, ev, {});
}

}  // namespace nv::audio::server
