#!/bin/sh
# Builds the Debian packages from this tree in one step, in a build folder of
# its own (release, no tests or benchmarks):
#   packaging/build-deb.sh     -> build/package/kssc_<version>-1_<arch>.deb
#                                 (and kssc-desktop_... when the desktop program is built)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DKSS_BUILD_TESTS=OFF -DKSS_BUILD_BENCH=OFF >/dev/null
cmake --build build/package -j"$(nproc)"
cd build/package
cpack -G DEB >/dev/null
ls -1 "$root"/build/package/*.deb
