#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libjsoncpp-dev libcurl4-openssl-dev libssl-dev openssl
  libsqlite3-dev libudev-dev libsystemd-dev
  clang libclang-rt-14-dev
  dbus python3-dbusmock
  umockdev libumockdev-dev
  qt6-base-dev xvfb xauth trayer openbox imagemagick xdotool
  # The service on systemd: systemd-analyze verify on the unit; the Debian
  # package (dpkg-shlibdeps, lintian, the maintainer scripts' helpers).
  systemd dpkg-dev lintian init-system-helpers xz-utils libxml2-utils
  # scripts/sandbox-check.sh: the service confined as its unit confines it.
  strace util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
