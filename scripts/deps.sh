#!/usr/bin/env bash
# Installs the Debian packages that building (deps.sh run), building the Debian package
# (deps.sh package) or building and testing (deps.sh test) needs. Only missing packages are
# installed, so it is safe to run again.
# As root it runs apt-get itself; otherwise it prints the exact command and fails.
set -eu
what=${1:-run}

# librtaudio-dev takes either JACK's development package: named here, JACK 2's comes in (and stays
# with its server, jackd2, which the tests run), not JACK 1's that jackd2 would later remove
# together with librtaudio-dev.
build_pkgs=(cmake ninja-build g++ pkg-config qt6-base-dev librtaudio-dev libpulse-dev libasound2-dev
  libjack-jackd2-dev libfftw3-dev libsndfile1-dev libcli11-dev nlohmann-json3-dev libxcb1-dev
  fonts-dejavu-core scdoc gzip)
# CPack's DEB generator finds the runtime dependencies with dpkg-shlibdeps, tells programs from
# other files with file, and strips them with binutils' strip.
package_pkgs=(dpkg-dev file binutils)
test_pkgs=(googletest libgtest-dev libbenchmark-dev pulseaudio pulseaudio-utils sox
  pipewire pipewire-pulse pipewire-bin pipewire-jack wireplumber dbus jackd2 xvfb xdotool python3
  bash-completion lintian appstream desktop-file-utils man-db python3-pyvisa python3-pyvisa-py
  clang libclang-rt-dev)

case $what in
run) pkgs=("${build_pkgs[@]}") ;;
package) pkgs=("${build_pkgs[@]}" "${package_pkgs[@]}") ;;
test) pkgs=("${build_pkgs[@]}" "${package_pkgs[@]}" "${test_pkgs[@]}") ;;
*) echo "usage: $0 run|package|test" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
