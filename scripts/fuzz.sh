#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang 14, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for SECONDS (default 60), starting from its seed corpus in fuzz/corpus/<target>/. Fails when any target
# finds a crash, a leak, a timeout (two minutes for one input), an excess of memory or a sanitizer report; what it
# found is kept in build/fuzz/findings/<target>/. With target names after SECONDS, runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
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
failed=()
for target in "${targets[@]}"; do
  findings="build/fuzz/findings/$target"
  mkdir -p "$work/$target" "$findings"
  log="$findings/fuzz.log"
  echo "== fuzz_$target for ${seconds}s"
  if build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    echo "fuzz_$target FAILED; its log:" >&2
    tail -n 60 "$log" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]} (inputs in build/fuzz/findings/)" >&2
  exit 1
fi
