#!/usr/bin/env bash
# Installs the Debian packages that building and testing tessary need. Quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config googletest libgtest-dev clang-format clang clang-tidy
  libtdb-dev libkrb5-dev libsystemd-dev libboost-dev nlohmann-json3-dev
  tdb-tools util-linux bsdutils
  samba-common-bin pamtester libpam-winbind libpam-runtime
  mandoc groff-base man-db lintian bash-completion dpkg-dev debhelper fakeroot file gzip diffutils patch git
  ansible-core python3-apt ansible-lint python3-voluptuous
)
# The test domain controller: Debian's Samba AD DC and winbind, run only by the tests inside
# their own namespaces. Their daemons are neither started nor left enabled on this machine.
dc_packages=(samba samba-ad-dc samba-ad-provision winbind)
packages+=("${dc_packages[@]}")

# The diversion tests reinstall samba-common-bin from its own .deb of the installed version: keep
# that in apt's cache. Quick when it is there.
keep_samba_common_bin_deb() {
  local version deb
  version=$(dpkg-query -W -f='${Version}' samba-common-bin 2>/dev/null) || return 0
  for deb in /var/cache/apt/archives/samba-common-bin_*.deb; do
    [ -e "$deb" ] && [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] && return 0
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-deps: run as root to fetch samba-common-bin $version into apt's cache" >&2
    return 1
  fi
  local fetch=(apt-get install -y -qq --reinstall --download-only "samba-common-bin=$version")
  DEBIAN_FRONTEND=noninteractive "${fetch[@]}" || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive "${fetch[@]}"; }
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  keep_samba_common_bin_deb
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# Package scripts ask invoke-rc.d (and deb-systemd-invoke) whether they may start a service; a
# policy-rc.d that answers 101 denies every start during the install. One that is there already
# (a container's) is left as it is.
own_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  own_policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\n# setup-deps: no service starts while it installs packages\nexit 101\n' > "$own_policy"
  chmod 0755 "$own_policy"
  trap 'rm -f "$own_policy"' EXIT
fi
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"

# The domain controller's and the file server's daemons stay off on this machine: the services
# this script installed are disabled for systemd and for the init scripts alike.
for p in "${dc_packages[@]}"; do
  printf '%s\n' "${missing[@]}" | grep -qx "$p" || continue
  case $p in
    samba) services=(smbd nmbd samba-ad-dc) ;;
    winbind) services=(winbind) ;;
    *) services=() ;;
  esac
  for s in "${services[@]}"; do
    [ -e "/lib/systemd/system/$s.service" ] && deb-systemd-helper disable "$s.service" >/dev/null 2>&1 || true
    [ -e "/etc/init.d/$s" ] && update-rc.d "$s" disable >/dev/null 2>&1 || true
  done
done

# The winbind PAM module is there only for the tests' throwaway roots: when this script
# installed it, take it back out of this machine's own PAM stack.
if printf '%s\n' "${missing[@]}" | grep -qx libpam-winbind && [ -f /usr/share/pam-configs/winbind ]; then
  pam-auth-update --package --remove winbind
fi

keep_samba_common_bin_deb
