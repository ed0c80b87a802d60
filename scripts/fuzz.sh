#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang 14, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for SECONDS (default 60), one per core side by side, starting from its seed corpus in
# fuzz/corpus/<target>/. Fails when any target finds a crash, a leak, a timeout (two minutes for one input), an
# excess of memory or a sanitizer report; what it found is kept in build/fuzz/findings/<target>/. With target
# names after SECONDS, runs only those. With --shared first, SECONDS is what the step takes where every target has
# a core of its own: with fewer cores than targets, each runs for its share of SECONDS on the cores there are, but
# for at least half of SECONDS, which still finds the shallow faults a change brings in.
set -euo pipefail
cd "$(dirname "$0")/.."
shared=false
if [ "${1:-}" = --shared ]; then
  shared=true
  shift
fi
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi
lanes=$(nproc)
if [ "$shared" = true ] && [ "${#targets[@]}" -gt "$lanes" ]; then
  share=$((seconds * lanes / ${#targets[@]}))
  seconds=$((share > seconds / 2 ? share : seconds / 2))
fi

scripts/setup.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The seeds stay as they are; what a run adds goes to a scratch corpus.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# An input takes under a second, and has taken ten on a machine short of memory: only a hang or a blowup takes
# two minutes. libFuzzer times each input on its own, so a hang is reported even after SECONDS are up. The memory
# bound is the process's own size, which a busy machine doesn't change.
# A target runs on one core; its summary is shown once all have ended, in the targets' order.
fuzz_target() {
  local target=$1 findings="build/fuzz/findings/$1"
  mkdir -p "$work/$target" "$findings"
  local log="$findings/fuzz.log"
  if build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    {
      echo "== fuzz_$target for ${seconds}s"
      grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
      grep -E '^stat::number_of_executed_units' "$log" || true
    } >"$work/$target.passed"
  else
    { echo "fuzz_$target FAILED; its log:"; tail -n 60 "$log"; } >"$work/$target.failed"
  fi
}
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$lanes" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_target "$target" &
  running=$((running + 1))
done
wait
failed=()
for target in "${targets[@]}"; do
  if [ -f "$work/$target.passed" ]; then
    cat "$work/$target.passed"
  else
    cat "$work/$target.failed" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]} (inputs in build/fuzz/findings/)" >&2
  exit 1
fi
