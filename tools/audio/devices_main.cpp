// nuvro-audio-devices: lists the audio server's devices; --reload asks it to re-read devices.json.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "device_lookup.h"

namespace at = nv::audio::tools;

namespace {
// Unpacks a four-character code from the highest byte down: 0x75736220 becomes "usb ". A value of
// 0 gives four NUL characters, which print as nothing through c_str().
std::string fourcc(UInt32 v) {
  std::string s(4, ' ');
  for (int k = 0; k < 4; ++k) s[size_t(k)] = char((v >> (24 - 8 * k)) & 0xFF);
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"List the audio devices of the audio server"};
  bool reload = false;
  app.add_flag("--reload", reload, "ask the server to re-read devices.json first");
  CLI11_PARSE(app, argc, argv);
  // Runs before the devices are read, so that the listing follows the reload. A refusal ends the
  // program with 1 and prints no list.
  if (reload) {
    const OSStatus st = nv::audio::requestServerReload();
    if (st != 0) {
      std::fprintf(stderr, "nuvro-audio-devices: reload refused (%d)\n", st);
      return 1;
    }
  }
  const auto ids = at::deviceList();
  // An empty list alone is no error, since a running server may have no devices; then nothing is
  // printed and the exit code is 0.
  if (ids.empty() && !nv::audio::clientConnected()) {
    std::fprintf(stderr, "nuvro-audio-devices: the audio server is not running\n");
    return 1;
  }
  // A default that cannot be read becomes 0, the unknown object id, so no row is marked for it.
  const UInt32 defIn = at::u32Property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).value_or(0);
  const UInt32 defOut = at::u32Property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).value_or(0);
  for (AudioObjectID id : ids) {
    // One tab-separated row per device. The two default marks are independent, so a device serving
    // both directions can carry both. The temporary strings live until printf returns, which keeps
    // their c_str() pointers valid.
    std::printf("%u\t%s\t%s\ttransport=%s\tin=%u\tout=%u\trate=%.0f\trunning=%u%s%s\n", id,
                at::stringProperty(id, kAudioDevicePropertyDeviceUID).c_str(),
                at::stringProperty(id, kAudioObjectPropertyName).c_str(),
                fourcc(at::u32Property(id, kAudioDevicePropertyTransportType).value_or(0)).c_str(),
                at::channels(id, true), at::channels(id, false), at::nominalRate(id),
                at::u32Property(id, kAudioDevicePropertyDeviceIsRunningSomewhere).value_or(0),
                id == defIn ? "\tdefault-input" : "", id == defOut ? "\tdefault-output" : "");
  }
  return 0;
}
