#!/bin/sh
# Builds the Debian packages from this tree in one step:
#   packaging/build-deb.sh            -> build/release/kssc_<version>_<arch>.deb (and kssc-desktop when built)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release -DKSS_BUILD_TESTS=OFF -DKSS_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release -j"$(nproc)"
cd build/release
cpack -G DEB
ls -1 "$root"/build/release/*.deb
