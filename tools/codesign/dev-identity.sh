#!/usr/bin/env bash
# The development signing identity: a PKI kept outside the work tree, made on first use and
# reused afterwards, so every build of this machine signs with the same keys.
#
#   dev-identity.sh TOOL                          make the PKI if missing; print its folder
#   dev-identity.sh TOOL sign KIND ID FILE...     make it if missing, then sign FILEs as ID with
#                                                 identity KIND (developer, platform or installer)
#   dev-identity.sh TOOL trust                    make it if missing, then trust its root as the
#                                                 platform anchor in $NUVRO_SYSROOT (default /)
#                                                 and record its developer authority there
#
# TOOL is the nuvro-codesign program of a build. The PKI lives in
# ${NUVRO_CACHE:-$HOME/.cache/nuvro-bootstrap}/dev-pki; its developer identity is for the team
# ${NUVRO_TEAM_ID:-Q3ZL8T5MXR}. Builds running at once share it under a lock.
set -euo pipefail

usage() {
  sed -n '4,11p' "$0" >&2
  exit 2
}

[[ $# -ge 1 ]] || usage
tool=$1
shift
[[ -x $tool ]] || { echo "dev-identity.sh: $tool is not an executable" >&2; exit 2; }

cache=${NUVRO_CACHE:-$HOME/.cache/nuvro-bootstrap}
pki=$cache/dev-pki
mkdir -p "$cache"
chmod 0700 "$cache" 2>/dev/null || true

# The private keys are made once; a lock keeps two builds from making two different ones.
exec 9>"$cache/dev-pki.lock"
flock 9
"$tool" pki --dir "$pki" --team "${NUVRO_TEAM_ID:-Q3ZL8T5MXR}" --name "Nuvro Labs"
flock -u 9

case ${1:-} in
  "")
    echo "$pki"
    ;;
  sign)
    [[ $# -ge 4 ]] || usage
    kind=$2
    identifier=$3
    shift 3
    case $kind in
      developer|platform|installer) ;;
      *) echo "dev-identity.sh: unknown identity kind $kind" >&2; exit 2 ;;
    esac
    exec "$tool" sign --force --identity "$pki/$kind" --identifier "$identifier" "$@"
    ;;
  trust)
    "$tool" trust --platform "$pki/root/cert.pem"
    exec "$tool" trust --authority "$pki/developer-ca/cert.pem"
    ;;
  *)
    usage
    ;;
esac
