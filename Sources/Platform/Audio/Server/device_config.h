// The simulated physical devices, described in <sysroot>/etc/nuvro-audio/devices.json:
//
//   { "default_input": "<uid>", "default_output": "<uid>",
//     "devices": [
//       { "uid": "builtin-mic", "name": "Built-in Microphone", "direction": "input",
//         "transport": "built-in" | "usb" | "bluetooth", "rate": 48000, "channels": 1,
//         "buffer_frames": 480, "hidden": false,
//         "source": { "type": "wav", "path": "/var/audio/speech.wav" }
//                 | { "type": "tone", "frequency": 440, "amplitude": 0.5 }
//                 | { "type": "noise", "amplitude": 0.1, "seed": 1 }
//                 | { "type": "silence" } },
//       { "uid": "builtin-out", "name": "Speakers", "direction": "output", "channels": 2,
//         "sink": { "type": "wav", "path": "/var/audio/out.wav" } | { "type": "none" } } ] }
//
// Paths are system paths (resolved under the system root). Control thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nv::audio::server {

struct DeviceConfig {
  std::string uid;
  std::string name;
  bool input = true;
  uint32_t transport = 0;  // kAudioDeviceTransportType...
  double rate = 48000.0;
  uint32_t channels = 1;
  uint32_t bufferFrames = 480;
  bool hidden = false;
  std::string kind;  // input: "wav" | "tone" | "noise" | "silence"; output: "wav" | "none"
  std::string path;  // resolved path of the WAV file
  double frequency = 440.0;
  double amplitude = 0.5;
  uint64_t seed = 1;
  nlohmann::json source;  // the entry as written, to tell a changed device from an unchanged one
};

struct DevicesConfig {
  std::vector<DeviceConfig> devices;
  std::string defaultInput;
  std::string defaultOutput;
};

// Parses the file's text. false with *error set when the document or an entry is invalid (the
// whole file is refused, so a typo never removes devices one by one).
bool parseDevicesConfig(const std::string& text, DevicesConfig* out, std::string* error);

// Reads <sysroot>/etc/nuvro-audio/devices.json. A missing file is an empty configuration.
bool loadDevicesConfig(DevicesConfig* out, std::string* error);

}  // namespace nv::audio::server
