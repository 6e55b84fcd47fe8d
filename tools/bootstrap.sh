#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for building and testing Nuvro.
# Safe to run again: every step checks what is already there.
# Downloads are cached in ${NUVRO_CACHE:-$HOME/.cache/nuvro-bootstrap}, outside the work tree.
set -euo pipefail

ORT_VERSION=1.30.0
ORT_PREFIX=${NUVRO_ORT_PREFIX:-/opt/nuvro/onnxruntime}
CACHE=${NUVRO_CACHE:-$HOME/.cache/nuvro-bootstrap}
CONSOLE_TEST_USER=${NUVRO_TEST_USER:-nuvrotest}

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasio-dev nlohmann-json3-dev libplist-dev libssl-dev openssl
  libcurl4-openssl-dev libpugixml-dev libarchive-dev libkissfft-dev
  libsndfile1-dev libcli11-dev qt6-base-dev xvfb xauth fonts-dejavu-core x11-utils x11-xserver-utils
  espeak-ng sox
  binutils xz-utils
)

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'bootstrap: FAILED: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

mkdir -p "$CACHE"

step "Debian packages"
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from another packaging that bundles npm; add Debian's only where it is missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root apt-get update -qq || fail "apt-get update did not work"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || fail "could not install Debian packages: ${missing[*]}"
else
  echo "all present"
fi

# The first Debian mirror named by this machine's own apt sources (never a built-in host).
debian_mirror() {
  local uri
  uri=$(grep -hE '^\s*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -v -- '-security' | grep -i debian | head -n1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hE '^\s*deb\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
          | awk '{for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
          | grep -v -- '-security' | head -n1 || true)
  fi
  printf '%s' "${uri%/}"
}

step "ONNX Runtime $ORT_VERSION"
lib="$ORT_PREFIX/lib/libonnxruntime.so.1"
hdr="$ORT_PREFIX/include/onnxruntime_c_api.h"
if [ -f "$lib" ] && [ -f "$hdr" ]; then
  echo "present in $ORT_PREFIX"
else
  as_root mkdir -p "$ORT_PREFIX/lib" "$ORT_PREFIX/include"

  # Library: from the npm package, without running its install script.
  tgz="$CACHE/onnxruntime-node-$ORT_VERSION.tgz"
  if [ ! -s "$tgz" ]; then
    (cd "$CACHE" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null) \
      || fail "npm could not fetch onnxruntime-node@$ORT_VERSION"
  fi
  tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
  tar -xzf "$tgz" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1 \
    || fail "onnxruntime-node@$ORT_VERSION has no linux x64 libonnxruntime.so.1"
  as_root install -m 0644 "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$lib"
  as_root ln -sf libonnxruntime.so.1 "$ORT_PREFIX/lib/libonnxruntime.so"

  # Header: from Debian's experimental suite, through a temporary sources list.
  deb=$(ls "$CACHE"/libonnxruntime-dev_*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || fail "no Debian mirror found in /etc/apt/sources.list*"
    apt_dir="$CACHE/apt-experimental"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror experimental main" > "$apt_dir/sources.list"
    aptopts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
             -o APT::Architecture=amd64 -o Debug::NoLocking=1)
    apt-get "${aptopts[@]}" update -qq || fail "could not read the experimental suite from $mirror"
    (cd "$CACHE" && apt-get "${aptopts[@]}" download libonnxruntime-dev) \
      || fail "could not download libonnxruntime-dev from the experimental suite"
    deb=$(ls "$CACHE"/libonnxruntime-dev_*.deb | head -n1)
  fi
  ex="$tmp/deb"; mkdir -p "$ex"
  dpkg-deb -x "$deb" "$ex" || fail "could not unpack $deb"
  h=$(find "$ex" -name onnxruntime_c_api.h | head -n1)
  [ -n "$h" ] || fail "$deb has no onnxruntime_c_api.h"
  as_root cp "$(dirname "$h")"/*.h "$ORT_PREFIX/include/"
  echo "installed into $ORT_PREFIX"
fi

step "Accounts"
if ! id _coreaudiod >/dev/null 2>&1; then
  as_root useradd --system --no-create-home --shell /usr/sbin/nologin _coreaudiod \
    || fail "could not create the _coreaudiod account"
fi
if ! id "$CONSOLE_TEST_USER" >/dev/null 2>&1; then
  as_root useradd --create-home --shell /bin/bash "$CONSOLE_TEST_USER" \
    || fail "could not create the test console user $CONSOLE_TEST_USER"
fi
echo "_coreaudiod=$(id -u _coreaudiod) $CONSOLE_TEST_USER=$(id -u "$CONSOLE_TEST_USER")"

step "done"
