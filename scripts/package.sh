#!/usr/bin/env bash
# Builds the Debian package: a Release build of the programs alone (no tests, no benchmarks) in
# build-pkg/, packed by CPack into dist/iqtone_<version>_amd64.deb, whose path it prints last.
# A compiler launcher in the environment (CMAKE_CXX_COMPILER_LAUNCHER=ccache) is used as CMake
# uses it for any build.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_PKG_BUILD_DIR:-$top/build-pkg}
dist=$top/dist

"$top/scripts/deps.sh" package
# Debian's hardening (stack protector, fortified C library calls, read-only relocations bound
# at start), as its own packages are built; without -g, whose output stripping throws away.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIQTONE_BUILD_TESTS=OFF \
  -DIQTONE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="${cxxflags//-g /}" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/package/iqtone_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "package.sh: expected one package, found: ${debs[*]}" >&2; exit 1; }
mkdir -p "$dist"
cp "${debs[0]}" "$dist/"
echo "$dist/$(basename "${debs[0]}")"
