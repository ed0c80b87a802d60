#!/usr/bin/env bash
# Runs the Windows build under Wine, on a virtual display of its own: the test suites, the program folder's own checks,
# the comparison with the Linux build and a try of the installer. Called by scripts/windows.sh:
#   wine_tests.sh BUILD_DIR BIN_DIR PACKAGE_DIR LINUX_DRIVER [BENCH_DATA_DIR]
set -euo pipefail
build=$1 bin=$2 packages=$3 linux_driver=$4 bench_data=${5:-}
here=$(cd "$(dirname "$0")" && pwd)

# A throw-away Wine prefix, quiet, without the .NET and browser add-ons Wine would offer to install.
WINEPREFIX=$(mktemp -d /tmp/tarnquill-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
scratch=$(mktemp -d /tmp/tarnquill-windows-tests.XXXXXX)
# A virtual display of its own, on a free display number, that every Wine process of the prefix sees from the
# prefix's first start on.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
display_server=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$display_server" 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$scratch"
}
trap cleanup EXIT
# A bound that only a display server that never starts crosses, however busy the machine.
for _ in $(seq 1200); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "the virtual display did not start within two minutes" >&2; exit 1; }
DISPLAY=:$(cat "$scratch/display")
export DISPLAY
wineboot -i >/dev/null 2>&1
wineserver -w

passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name" >&2
  fi
}

# The suites run with the program folder's DLLs and PROJ data, Qt's test library from its prefix, and copies of
# the program folder's Qt plugins beside them, where Qt looks for its plugins.
cp -r "$bin/platforms" "$bin/styles" "$build/tests/"
# A suite runs as one shard a processor, side by side in the one prefix: Google Test's sharding gives each shard
# every n-th test. A shard that hangs fails here, within a bound far above its usual few minutes, rather than
# holding up the whole run; the last test it started is named.
suite() {
  local program=$1 shards shard status=0 pids=()
  shift
  shards=$(nproc)
  for ((shard = 0; shard < shards; ++shard)); do
    WINEPATH="$(winepath -w "$bin");$(winepath -w "$QT_BIN")" PROJ_DATA="$(winepath -w "$bin/share/proj")" \
      GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
      timeout --kill-after=30 1800 wine "$build/tests/$program" "$@" >"$scratch/$program.$shard.log" 2>&1 &
    pids+=($!)
  done
  for ((shard = 0; shard < shards; ++shard)); do
    local shard_status=0 log="$scratch/$program.$shard.log"
    wait "${pids[shard]}" || shard_status=$?
    # Wine ends its lines with CR LF.
    tr -d '\r' <"$log" | grep -v -E '^(\[( RUN      |       OK |----------)\]|$)' || true
    if [ "$shard_status" -eq 124 ] || [ "$shard_status" -eq 137 ]; then
      echo "$program did not end within 30 minutes; its last test: $(tr -d '\r' <"$log" | grep '^\[ RUN' | tail -n 1)" >&2
    fi
    [ "$shard_status" -eq 0 ] || status=$shard_status
  done
  return "$status"
}
window_suite() { QT_QPA_PLATFORM=offscreen suite window_tests.exe; }
check "core tests" suite core_tests.exe
check "preview tests" suite preview_tests.exe
check "window tests" window_suite

source "$here/program_checks.sh"
check "proj.db beside the program" proj_db_beside_the_program
check "clear message without proj.db" proj_db_missing_is_reported
check "same outputs as the Linux build" \
  /usr/bin/python3 "$here/same_as_linux.py" --windows "$bin/run_pipeline.exe" --linux "$linux_driver" \
  --work "$scratch/compare" ${bench_data:+--bench-data "$bench_data"}
check "command line" command_line_batch
check "installer" try_installer "$packages"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
