// The audio server: hosts the simulated devices of devices.json and the devices of the loaded
// plug-ins, answers the clients' property requests on its control socket, tells every client
// about property changes, adds and removes device clients with their pids, starts a device's IO
// with its first started IOProc and stops it with the last, and re-reads devices.json on SIGHUP
// or a "reload" request (hot-plug and a change of the default devices at run time).
//
// Threads: one control thread runs the loop (socket, signals, plug-in notifications) and every
// request; each device with IO has its own real-time IO thread (device_io.h). The loop never
// waits for a client: replies and notifications a client has no room for wait in its queue, and
// one that lets the queue grow is dropped; connections are capped per user and per process,
// streams per connection and per user. Input IO and changes of the default devices are for root,
// the server's own account and the console user's processes only.
#pragma once

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Audio/Server/device_config.h"
#include "Platform/Audio/Server/device_io.h"
#include "Platform/Audio/Server/plugin_host.h"
#include "Platform/Host/peer_caps.h"
#include "Platform/Log/log.h"

namespace nv::audio::server {

// A stable object ID for a device UID: the same UID gets the same ID after a restart of the
// server, so clients that reconnect keep their device IDs. Never 0 or 1.
AudioObjectID deviceIDForUID(const std::string& uid);

class AudioServer {
 public:
  AudioServer();
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Binds the control socket, loads devices.json and the plug-ins. false with *error on failure.
  // The caller has blocked SIGTERM, SIGINT and SIGHUP; the server receives them itself.
  bool start(std::string* error);
  // Runs until SIGTERM or SIGINT. Returns the process exit status (0).
  int run();

 private:
  struct DevClient {
    UInt32 clientID = 0;
    int ioprocs = 0;
    int started = 0;
  };
  // A reply or notification the client has not taken yet; owns its descriptors.
  struct Outgoing {
    nlohmann::json message;
    std::vector<int> fds;
    size_t bytes = 0;
  };
  struct Connection {
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
    std::shared_ptr<void> slot;  // its place under the connection caps
    std::deque<Outgoing> out;    // written as the client reads; bounded (kMaxQueued*)
    size_t outBytes = 0;
    std::map<AudioObjectID, DevClient> clients;
    // Started IOProc token (the client's own number, which every client process counts alike)
    // -> the device and the stream's key there, unique across connections.
    struct Stream {
      AudioObjectID dev = 0;
      uint64_t key = 0;
    };
    std::map<uint64_t, Stream> streams;
  };
  struct Hosted {
    AudioObjectID id = 0;
    std::unique_ptr<ServerDevice> device;
    std::unique_ptr<DeviceIO> io;
    LoadedPlugIn* plugIn = nullptr;  // null for simulated devices
    AudioObjectID plugInObject = 0;
  };
  struct PendingChange {
    LoadedPlugIn* plugIn;
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
  };

  void reloadConfig();
  void loadPlugIns();
  void rescanPlugIn(LoadedPlugIn* p);
  bool addDevice(std::unique_ptr<ServerDevice> device, LoadedPlugIn* plugIn, AudioObjectID object);
  void removeDevice(AudioObjectID id);
  void chooseDefaults(bool notify);
  Hosted* find(AudioObjectID id);

  void accept();
  void handle(Connection& c);
  void drop(int fd);
  // Sends now if the client has room, else queues; a client that leaves too much unread is
  // dropped. Takes the descriptors.
  void send(Connection& c, nlohmann::json message, std::vector<int> fds);
  void flush(Connection& c);
  nlohmann::json request(Connection& c, const nlohmann::json& m, std::vector<int>* fdsOut);
  OSStatus getProperty(Connection& c, AudioObjectID obj, const AudioObjectPropertyAddress& a,
                       const nlohmann::json& qualifier, wire::Value* out);
  OSStatus setProperty(Connection& c, AudioObjectID obj, const AudioObjectPropertyAddress& a,
                       const wire::Value& v);
  OSStatus startStream(Connection& c, AudioObjectID dev, uint64_t token, std::vector<int>* fdsOut,
                       nlohmann::json* reply);
  void stopStream(Connection& c, uint64_t token);
  void releaseClient(Connection& c, AudioObjectID dev);
  // Input IO and the system's default devices belong to root, this server's own account and the
  // console user's processes (read afresh each time: the console may change).
  bool mayUseInput(const Connection& c) const;
  void broadcast(AudioObjectID obj, const std::vector<AudioObjectPropertyAddress>& addresses);
  void drainPlugInChanges();

  nv::log::Logger log_{"com.nuvro.coreaudiod", "server"};
  int listenFd_ = -1;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::map<int, Connection> connections_;
  uint64_t nextStreamKey_ = 1;  // the devices' IO tables key streams by it
  nv::host::PeerCounter caps_;
  std::vector<int> dead_;  // connections to drop once the current event is handled
  std::vector<Hosted> devices_;  // in device-list order
  std::vector<std::unique_ptr<LoadedPlugIn>> plugIns_;
  DevicesConfig config_;
  std::string wantedInput_, wantedOutput_;
  AudioObjectID defaultInput_ = 0, defaultOutput_ = 0;
  UInt32 nextClientID_ = 1;

  // Filled by plug-in threads, drained by the control thread.
  std::mutex changesMutex_;
  std::vector<PendingChange> changes_;
};

}  // namespace nv::audio::server
