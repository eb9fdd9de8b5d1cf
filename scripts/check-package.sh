#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it as a user's system would meet it:
# lintian with no error or warning, the AppStream metadata and the desktop entry valid, the
# package of every library the programs link among its dependencies, the versions of the
# changelog, the AppStream releases, the package and the programs the same; then unpacks it into
# a temporary root and runs each program's --version and --help from there, and renders one
# second with the unpacked iqtone-render, checked with soxi.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
failures=0
fail() {
  echo "check-package: FAIL: $*" >&2
  failures=$((failures + 1))
}

deb=$("$top/scripts/package.sh" | tail -n 1)
version=$(dpkg-deb -f "$deb" Version)
echo "check-package: $deb (version $version)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# Errors and warnings fail; the informational tags left are explained in docs/packaging.md.
lintian --fail-on error,warning "$deb" ||
  fail "lintian"
appstreamcli validate --no-net --pedantic "$root"/usr/share/metainfo/*.metainfo.xml ||
  fail "appstreamcli validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop || fail "desktop-file-validate"

changelog_version=$(dpkg-parsechangelog -l "$top/packaging/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog's newest entry is $changelog_version, the package $version"
release=$(grep -m 1 -oP '<release version="\K[^"]+' "$root"/usr/share/metainfo/*.metainfo.xml)
[ "$release" = "$version" ] || fail "the AppStream metadata's newest release is $release"

# Every library the programs link is pulled in by the package's dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
for lib in $(objdump -p "$root"/usr/bin/* | awk '$1 == "NEEDED" { print $2 }' | sort -u); do
  owner=$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ -n $owner && (", $depends," == *", $owner "* || ", $depends," == *", $owner,"*) ]] ||
    fail "$lib (of ${owner:-no package}) is not among the dependencies: $depends"
done

for program in iqtone iqtone-render iqtone-analyze iqtone-calibrate iqtone-correct iqtone-linearity; do
  out=$("$root/usr/bin/$program" --version) || fail "$program --version exited with $?"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
  help=$("$root/usr/bin/$program" --help) || fail "$program --help exited with $?"
  [[ $help == *--version* ]] || fail "$program --help does not list --version"
  [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "no man page for $program"
done

wav=$root/t.wav
"$root/usr/bin/iqtone-render" --f1 1000 --seconds 1 -o "$wav" || fail "iqtone-render exited with $?"
info=$(for field in -t -r -c -b -s; do soxi "$field" "$wav"; done | xargs) ||
  fail "soxi cannot read the rendered file"
[ "$info" = "wav 48000 2 16 48000" ] ||
  fail "the rendered second reads as '$info' (type, rate, channels, bits, frames)"

[ "$failures" -eq 0 ] || exit 1
echo "check-package: lintian, appstreamcli, desktop-file-validate, versions, unpacked programs: passed"
