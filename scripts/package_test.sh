#!/usr/bin/env bash
# Builds the .deb from the release build, installs it with dpkg, starts the installed program on a virtual
# display until its window "Tarnquill" is mapped, then removes the package again. Needs root for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
cmake --preset release >/dev/null
cmake --build --preset release --target tarnquill tarnquill-cli

packages=build/release/packages
rm -rf "$packages"
cpack --config build/release/CPackConfig.cmake -B "$packages" >/dev/null
deb=$(echo "$packages"/tarnquill_*.deb)
[ -f "$deb" ] || { echo "no .deb was built" >&2; exit 1; }

# The dependencies come from the binary: the libraries of Qt, GEOS, PROJ, expat and shapelib among them.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 libgeos-c1v5 libproj25 libexpat1 libshp; do
  grep -q "$library" <<<"$depends" || { echo "Depends lacks $library: $depends" >&2; exit 1; }
done

dpkg-query -W tarnquill >/dev/null 2>&1 && { echo "tarnquill is installed already; not touching it" >&2; exit 1; }
trap 'dpkg -r tarnquill >/dev/null' EXIT
dpkg -i "$deb" >/dev/null
for file in /usr/bin/tarnquill /usr/bin/tarnquill-cli /usr/share/man/man1/tarnquill-cli.1 \
    /usr/share/applications/tarnquill.desktop \
    /usr/share/icons/hicolor/scalable/apps/tarnquill.svg /usr/share/metainfo/tarnquill.metainfo.xml; do
  [ -f "$file" ] || { echo "the package did not install $file" >&2; exit 1; }
done

# The installed command line runs the sample, and its manual page is in place.
sample=$(mktemp -d)
trap 'dpkg -r tarnquill >/dev/null; rm -rf "$sample"' EXIT
cp examples/lakes.kml "$sample/"
/usr/bin/tarnquill-cli --quiet --format xml "$sample/lakes.kml" ||
  { echo "the installed tarnquill-cli failed on the sample" >&2; exit 1; }
[ -f "$sample/lakes_buffered_5m.xml" ] || { echo "the installed tarnquill-cli wrote no output" >&2; exit 1; }
grep -q '^\.SH EXIT STATUS' /usr/share/man/man1/tarnquill-cli.1 ||
  { echo "the manual page of tarnquill-cli is not the one written" >&2; exit 1; }

# Waits up to two minutes for the window, and fails if the program ends before it shows. It shows within a second
# or two; the bound is for a busy machine, short of memory, and only a program that never shows it crosses it.
xvfb-run -a bash -c '
  /usr/bin/tarnquill & program=$!
  for _ in $(seq 600); do
    kill -0 $program 2>/dev/null || { echo "the installed program ended early" >&2; exit 1; }
    if xwininfo -root -tree | grep -q "\"Tarnquill\""; then kill $program; exit 0; fi
    sleep 0.2
  done
  kill $program
  echo "no window titled Tarnquill appeared within two minutes" >&2
  exit 1
'
echo "package test passed: $(basename "$deb")"
