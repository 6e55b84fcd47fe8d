# Sourced, not run: the whole system in a temporary system root, as the live demo and the
# benchmarks start it. The service manager starts the broker and, for the console user,
# nuvro-daemon; the audio server loads the Nuvro driver and a microphone ("wavmic", the default
# input) that loops a WAV file.
#
#   live_stack_start BUILD_DIR MIC_WAV LOG_DIR   # sets NUVRO_SYSROOT, launchd_pid, server_pid
#   live_stack_stop                              # audio server, then the service manager
#
# Run as root, with the accounts tools/bootstrap.sh makes (the console user NUVRO_TEST_USER,
# default "nuvrotest", and _coreaudiod). The caller's EXIT trap should call live_stack_stop.

live_stack_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
launchd_pid=""
server_pid=""
live_stack_root=""

live_stack_stop() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid=""
  [ -n "$launchd_pid" ] && kill -TERM "$launchd_pid" 2>/dev/null && wait "$launchd_pid" 2>/dev/null || true
  launchd_pid=""
  [ -n "$live_stack_root" ] && rm -rf "$live_stack_root"
  live_stack_root=""
}

live_stack_start() {
  local build=$1 mic=$2 logs=$3
  local user=${NUVRO_TEST_USER:-nuvrotest}
  id "$user" >/dev/null 2>&1 || { echo "live stack: no account $user (tools/bootstrap.sh)" >&2; return 1; }
  id _coreaudiod >/dev/null 2>&1 || { echo "live stack: no _coreaudiod account (tools/bootstrap.sh)" >&2; return 1; }
  local codesign=$build/tools/codesign/nuvro-codesign
  local launchd=$build/Sources/Platform/Launchd/nuvro-launchd
  local coreaudiod=$build/Sources/Platform/Audio/Server/nuvro-coreaudiod

  # A system root with the installed components, signed and trusted with the development PKI.
  live_stack_root=$(mktemp -d /tmp/nuvro-live.XXXXXX)
  local root=$live_stack_root
  chmod 0755 "$root"
  export NUVRO_SYSROOT=$root
  cmake --install "$build" --prefix "$root" >/dev/null
  local dev="$live_stack_repo/tools/codesign/dev-identity.sh"
  "$dev" "$codesign" trust >/dev/null
  "$dev" "$codesign" sign developer com.nuvro.daemon "$root/Applications/Nuvro.app/Contents/MacOS/nuvro-daemon" >/dev/null
  "$dev" "$codesign" sign developer com.nuvro.driver "$root/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents/MacOS/Nuvro" >/dev/null
  mkdir -p "$root/usr/sbin"
  cp "$coreaudiod" "$root/usr/sbin/nuvro-coreaudiod"
  "$dev" "$codesign" sign platform com.apple.audio.coreaudiod "$root/usr/sbin/nuvro-coreaudiod" >/dev/null

  # The microphone plays the WAV (looping); it is the system's default input.
  mkdir -p "$root/var/audio" "$root/etc/nuvro-audio" "$root/var/run/console"
  cp "$mic" "$root/var/audio/mic.wav"
  cat >"$root/etc/nuvro-audio/devices.json" <<JSON
{"default_input": "wavmic", "devices": [{"uid": "wavmic", "name": "Desk Mic", "direction": "input",
 "transport": "usb", "rate": 48000, "channels": 1,
 "source": {"type": "wav", "path": "/var/audio/mic.wav"}}]}
JSON
  echo "$user" >"$root/var/run/console/user"
  # The user gave the app the microphone (the daemon captures only with that grant).
  mkdir -p "$root/var/db/nuvro-privacy"
  cat >"$root/var/db/nuvro-privacy/$(id -u "$user").plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>microphone</key><dict><key>com.nuvro.app</key><integer>3</integer></dict></dict></plist>
PLIST

  # The stack: the service manager (broker and daemon), then the audio server with the driver.
  "$launchd" 2>"$logs/launchd.log" &
  launchd_pid=$!
  "$root/usr/sbin/nuvro-coreaudiod" 2>"$logs/coreaudiod.log" &
  server_pid=$!
  live_stack_daemon_log="$root/Users/$user/Library/Logs/Nuvro/nuvro-daemon.err.log"
  for _ in $(seq 100); do
    grep -q "Suspended -> Idle" "$live_stack_daemon_log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "live stack: the daemon did not attach; see $logs/launchd.log" >&2
  return 1
}
