#!/usr/bin/env bash
# Installs the Debian packages the build and the window need, when any is missing; with --tests also the tools
# the tests use (GDAL's ogrinfo checks written Shapefiles and GeoPackages, its ogr2ogr writes GeoPackages to read
# and python3-gdal's validate_gpkg.py checks written ones; dpkg-dev and x11-utils build the .deb and find its
# window), with --fuzz the compiler and runtime of the fuzz targets (clang 14 with libFuzzer and the
# sanitizers), with --windows what the Windows build needs: MinGW-w64, the tools that build its dependencies
# from Debian's source packages (with a source entry for the archive this machine already uses), Wine to run
# it, NSIS to make its installer and what its tests use to find and photograph the window.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgeos-dev libproj-dev proj-data libshp-dev libexpat1-dev libzip-dev rapidjson-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-liberation xvfb xauth
)
for group in "$@"; do
  case "$group" in
    --tests) packages+=(gdal-bin python3-gdal dpkg-dev x11-utils) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --windows)
      packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev tcl sqlite3 wine wine64 nsis zip
                 librsvg2-bin imagemagick xdotool x11-utils python3)
      add_source_entries=yes ;;
    *) echo "Unknown option: $group" >&2; exit 2 ;;
  esac
done

# The binary entries of the archive, copied as source entries: apt-get source fetches from where the
# machine already installs from. Debian 12 keeps them in deb822 form (debian.sources) or, on machines set up
# the older way, as one-line entries in sources.list.
apt_sources=/etc/apt/sources.list.d
needs_update=no
has_source_entries() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list "$apt_sources"/*.list ||
    grep -qsE '^Types:.*[[:space:]]deb-src([[:space:]]|$)' "$apt_sources"/*.sources
}
if [ "${add_source_entries:-no}" = yes ] && ! has_source_entries; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The Windows build needs source entries (deb-src) for the Debian archive; run this as root" >&2
    exit 1
  fi
  if [ -f "$apt_sources/debian.sources" ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' "$apt_sources/debian.sources" >"$apt_sources/tarnquill-deb-src.sources"
  elif grep -qsE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
    sed -n -e 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list \
      >"$apt_sources/tarnquill-deb-src.list"
  else
    echo "The Windows build needs source entries, but neither $apt_sources/debian.sources nor" \
      "/etc/apt/sources.list names the Debian archive" >&2
    exit 1
  fi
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
