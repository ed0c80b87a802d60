#!/usr/bin/env bash
# Installs the Debian packages the build and the window need, when any is missing; with --tests also the tools
# the tests use (GDAL's ogrinfo checks written Shapefiles; dpkg-dev and x11-utils build the .deb and find its
# window), with --fuzz the compiler and runtime of the fuzz targets (clang 14 with libFuzzer and the
# sanitizers).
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
    *) echo "Unknown option: $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install_line="apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && $install_line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
$install_line
