#!/usr/bin/env bash
# Sets up the Windows tool chain for the win64 preset: mingw-w64 with posix
# threads, zlib for mingw, Wine to run the tests, GoogleTest's sources, and
# jsoncpp's Debian source package unpacked into a cache outside the tree
# (CMake builds it for mingw; nothing fetched is ever committed).
#
# jsoncpp's sources come through a private apt sources list and private
# state folders under the cache, so the machine's own apt configuration and
# package lists stay as they are.
set -euo pipefail

packages=(
  cmake ninja-build dpkg-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64
  googletest
)

sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The posix-thread flavour of the compilers (std::thread, std::mutex).
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-gcc; do
  if [ -x "/usr/bin/${tool}-posix" ]; then
    $sudo_cmd update-alternatives --set "$tool" "/usr/bin/${tool}-posix" >/dev/null 2>&1 || true
  fi
done

cache="${KSS_WIN64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kssc}"
src="$cache/jsoncpp-src"
if [ -f "$src/CMakeLists.txt" ]; then
  echo "jsoncpp sources: $src"
  exit 0
fi

# The source package behind libjsoncpp-dev, from this machine's release.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
mirror="${KSS_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d" "$cache/fetch"
cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename main
LIST
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" update -qq
rm -rf "$cache/fetch" && mkdir -p "$cache/fetch"
(cd "$cache/fetch" && apt-get "${apt_opts[@]}" source -qq --download-only libjsoncpp)
dsc="$(ls "$cache"/fetch/libjsoncpp_*.dsc | head -n1)"
rm -rf "$src.new"
dpkg-source --no-check -x "$dsc" "$src.new" >/dev/null
rm -rf "$src" && mv "$src.new" "$src"
echo "jsoncpp sources: $src"
