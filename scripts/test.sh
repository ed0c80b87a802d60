#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. With "asan" as argument, does the same in
# the AddressSanitizer + UndefinedBehaviorSanitizer build, with "tsan" in the ThreadSanitizer one.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/setup.sh --tests
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# One test a processor, side by side (tests/CMakeLists.txt says why they can).
ctest --preset "$preset" --parallel "$(nproc)"
