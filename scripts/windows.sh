#!/usr/bin/env bash
# Cross-builds Tarnquill for 64-bit Windows with MinGW-w64, makes its portable zip and its installer, and runs
# it under Wine: the test suites, checks of the program folder, a comparison of its outputs with the Linux
# build's, and a try of the installer. Debian 12, as root (it installs what is missing). Afterwards
# build/windows/bin holds tarnquill.exe, run_pipeline.exe and everything they need to run.
#
# The dependencies are built from Debian's source packages once, into prefixes under $TARNQUILL_WINDOWS_CACHE
# (default /var/cache/tarnquill/windows), and reused while their recipes stay the same. The comparison takes
# in nordic_lakes from $TARNQUILL_BENCH_DATA, or from the cache, where the benchmark data builder beside the
# repository (if there is one) builds it the first time.
#
#   --dependency-archives DIR   take a missing prefix from DIR/NAME-KEY.tar.xz where DIR has one with the
#                               recipe's key, instead of building it (also $TARNQUILL_WINDOWS_ARCHIVES)
#   --dependencies              only make the dependencies ready
#   --pack-dependencies DIR     make the dependencies ready, then pack each prefix into DIR/NAME-KEY.tar.xz
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

only_dependencies=no pack_into=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dependency-archives) [ $# -ge 2 ] || { echo "--dependency-archives needs a folder" >&2; exit 2; }
      TARNQUILL_WINDOWS_ARCHIVES=$(cd "$2" && pwd); shift ;;
    --dependencies) only_dependencies=yes ;;
    --pack-dependencies) [ $# -ge 2 ] || { echo "--pack-dependencies needs a folder" >&2; exit 2; }
      mkdir -p "$2"; pack_into=$(cd "$2" && pwd); only_dependencies=yes; shift ;;
    *) echo "Unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh --tests --windows

source scripts/windows/deps.sh
source scripts/windows/stage.sh
source scripts/windows/package.sh
for dependency in qtbase geos proj sqlite_rtree expat shapelib libzip rapidjson googletest; do ensure_dependency "$dependency"; done
# The comparison's benchmark data is made with the dependencies, so that it is ready when they are made ready
# in the background (as CI does) before the build needs it.
bench_data=${TARNQUILL_BENCH_DATA:-}
builder=$root/../shared/bench/make_bench_data.sh
if [ -z "$bench_data" ] && { [ -f "$windows_cache/bench-data/nordic_lakes.xml" ] || [ -f "$builder" ]; }; then
  bench_data=$windows_cache/bench-data
  if [ ! -f "$bench_data/nordic_lakes.xml" ]; then
    bash "$builder" "$bench_data" >"$windows_cache/bench-data.log" 2>&1 ||
      { tail -n 20 "$windows_cache/bench-data.log" >&2; exit 1; }
  fi
fi
[ -z "$pack_into" ] || pack_dependencies "$pack_into"
[ "$only_dependencies" = no ] || exit 0

out=$root/build/windows
prefixes=""
# PROJ's SQLite is inside its DLL; the program finds its own.
for dependency in "${!prefix_of[@]}"; do
  [ "$dependency" = sqlite ] || prefixes+="${prefixes:+;}${prefix_of[$dependency]}"
done
# The Windows prefixes are for this build alone: the Linux build below must see the system's libraries.
(
  export TARNQUILL_WINDOWS_PREFIXES=$prefixes
  export PKG_CONFIG_LIBDIR="${prefix_of[shapelib]}/lib/pkgconfig:${prefix_of[expat]}/lib/pkgconfig:${prefix_of[libzip]}/lib/pkgconfig"
  cmake --preset windows >/dev/null
  cmake --build --preset windows
)
stage_program "$out/build" "$out/bin"
make_packages "$out/bin" "$out" "$out/build/tarnquill.ico"

# The Linux build's driver, for the comparison.
cmake --preset release >/dev/null
cmake --build --preset release --target run_pipeline

[ -n "$bench_data" ] || echo "no benchmark data: the comparison with the Linux build covers the samples only"

QT_BIN=${prefix_of[qtbase]}/bin \
  scripts/windows/wine_tests.sh "$out/build" "$out/bin" "$out" "$root/build/release/run_pipeline" "$bench_data"
