#!/usr/bin/env bash
# Installs the Debian packages that building and testing tessary need. Quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config googletest libgtest-dev clang-format clang clang-tidy
  libtdb-dev libkrb5-dev libboost-dev nlohmann-json3-dev
  tdb-tools util-linux bsdutils
  samba-common-bin pamtester libpam-winbind libpam-runtime
  mandoc groff-base man-db lintian bash-completion dpkg-dev debhelper fakeroot file gzip diffutils patch git
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"

# The winbind PAM module is there only for the tests' throwaway roots: when this script
# installed it, take it back out of this machine's own PAM stack.
if printf '%s\n' "${missing[@]}" | grep -qx libpam-winbind && [ -f /usr/share/pam-configs/winbind ]; then
  pam-auth-update --package --remove winbind
fi
