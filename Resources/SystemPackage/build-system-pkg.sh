#!/usr/bin/env bash
# Builds Nuvro-System.pkg, the system components the helper installs, and its manifest.json:
#   /Library/Audio/Plug-Ins/HAL/Nuvro.driver              the driver bundle (signed)
#   /Library/PrivilegedHelperTools/nuvro-broker            the broker (signed)
#   /Library/LaunchDaemons/com.nuvro.broker.plist          its launch daemon
#   /Library/LaunchAgents/com.nuvro.daemon.plist           the daemon's launch agent
# installer-signed by the development identity (tools/codesign/dev-identity.sh).
#
#   build-system-pkg.sh CODESIGN PKGBUILD OUT_PKG OUT_MANIFEST VERSION DRIVER_BUNDLE BROKER
#                       BROKER_PLIST DAEMON_PLIST PKI_NOTE
# PKI_NOTE receives the folder of the PKI that signed, so tests can trust its root.
set -euo pipefail
[[ $# -eq 10 ]] || { sed -n '2,11p' "$0" >&2; exit 2; }
codesign=$1 pkgbuild=$2 out=$3 manifest=$4 version=$5 driver=$6 broker=$7 brokerPlist=$8
daemonPlist=$9 note=${10}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
hal=$root/Library/Audio/Plug-Ins/HAL/Nuvro.driver/Contents
mkdir -p "$hal/MacOS" "$root/Library/PrivilegedHelperTools" "$root/Library/LaunchDaemons" \
         "$root/Library/LaunchAgents"
install -m 0644 "$driver/Contents/Info.plist" "$hal/Info.plist"
install -m 0755 "$driver/Contents/MacOS/Nuvro" "$hal/MacOS/Nuvro"
install -m 0644 "$driver/Contents/MacOS/Nuvro.sig" "$hal/MacOS/Nuvro.sig"
install -m 0755 "$broker" "$root/Library/PrivilegedHelperTools/nuvro-broker"
install -m 0644 "$broker.sig" "$root/Library/PrivilegedHelperTools/nuvro-broker.sig"
install -m 0644 "$brokerPlist" "$root/Library/LaunchDaemons/com.nuvro.broker.plist"
install -m 0644 "$daemonPlist" "$root/Library/LaunchAgents/com.nuvro.daemon.plist"
chmod -R go-w "$root"

# The driver's version is the one its bundle declares, which the helper compares on install.
driver_version=$(sed -n '/<key>CFBundleVersion<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' \
                 "$driver/Contents/Info.plist")
printf '{"driver_version": "%s"}\n' "${driver_version:-$version}" > "$work/manifest-in.json"

pki=$("$(dirname "$0")/../../tools/codesign/dev-identity.sh" "$codesign")
"$pkgbuild" --root "$root" --identifier com.nuvro.pkg --version "$version" \
            --manifest "$work/manifest-in.json" --manifest-out "$manifest" \
            --sign "$pki/installer" "$out"
echo "$pki" > "$note"
