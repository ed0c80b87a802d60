#!/usr/bin/env bash
# Installs the Debian packages the build and the window need, when any is missing; with --tests also the tools
# the tests use (GDAL's ogrinfo checks written Shapefiles; dpkg-dev and x11-utils build the .deb and find its
# window), with --fuzz the compiler and runtime of the fuzz targets (clang 14 with libFuzzer and the
# sanitizers), with --windows what the Windows build needs: MinGW-w64, the tools that build its dependencies
# from Debian's source packages (with a source entry for the archive this machine already uses), Wine to run
# it, NSIS to make its installer and what its tests use to find and photograph the window.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgeos-dev libproj-dev proj-data libshp-dev libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-liberation xvfb xauth
)
for group in "$@"; do
  case "$group" in
    --tests) packages+=(gdal-bin dpkg-dev x11-utils) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --windows)
      packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev tcl sqlite3 wine wine64 nsis zip
                 librsvg2-bin imagemagick xdotool x11-utils python3)
      add_source_entries=yes ;;
    *) echo "Unknown option: $group" >&2; exit 2 ;;
  esac
done

# The binary entries of the archive, copied as source entries: apt-get source fetches from where the
# machine already installs from.
sources_list=/etc/apt/sources.list.d/debian.sources
source_entries=/etc/apt/sources.list.d/tarnquill-deb-src.sources
needs_update=no
if [ "${add_source_entries:-no}" = yes ] && [ ! -f "$source_entries" ]; then
  if [ "$(id -u)" -ne 0 ] || [ ! -f "$sources_list" ]; then
    echo "The Windows build needs source entries in $source_entries (as root, from $sources_list)" >&2
    exit 1
  fi
  sed -e 's/^Types: deb$/Types: deb-src/' "$sources_list" >"$source_entries"
  needs_update=yes
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ "$needs_update" = no ] && exit 0

install_line="apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && $install_line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
[ ${#missing[@]} -eq 0 ] || $install_line
