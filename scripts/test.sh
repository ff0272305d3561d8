#!/usr/bin/env bash
# Installs what is needed, then builds and tests the tool in each build variant:
#   scripts/test.sh [VARIANT...]        (every variant when none is named)
#   default    the shipped build (static), warnings as errors; every test
#   dynamic    the tool linked dynamically; every test again, memcheck of the installed tool included
#   sanitize   AddressSanitizer and UndefinedBehaviorSanitizer; every test again
#   fuzz       clang and libFuzzer; each fuzz target for ACTIVATION_FUZZ_SECONDS (default 10)
#   arm64      cross-built for aarch64; every test, the programs run under qemu's emulator
set -euo pipefail
cd "$(dirname "$0")/.."

variants=("$@")
[ "${#variants[@]}" -gt 0 ] || variants=(default dynamic sanitize fuzz arm64)
jobs=$(nproc)

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DACTIVATION_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

deps=(--tests)
case " ${variants[*]} " in *" arm64 "*) deps+=(--arm64) ;; esac
scripts/install-deps.sh "${deps[@]}"
for variant in "${variants[@]}"; do
  echo "== $variant"
  case "$variant" in
    default) build_and_test build/test ;;
    dynamic) build_and_test build/dynamic -DACTIVATION_STATIC=OFF ;;
    sanitize) build_and_test build/sanitize -DACTIVATION_SANITIZE=ON ;;
    fuzz)
      CXX=clang++ build_and_test build/fuzz -DACTIVATION_FUZZ=ON -DBUILD_TESTING=OFF \
        -DACTIVATION_FUZZ_SECONDS="${ACTIVATION_FUZZ_SECONDS:-10}" ;;
    arm64)
      # The request tool built for this machine too, for the tests to compare the files with.
      cmake -S . -B build/host-tool -DBUILD_TESTING=OFF -DACTIVATION_OPEN=OFF
      cmake --build build/host-tool -j "$jobs" --target activation-request
      build_and_test build/arm64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
        -DACTIVATION_HOST_REQUEST_TOOL="$PWD/build/host-tool/driver/activation-request" ;;
    *) echo "unknown variant: $variant (default, dynamic, sanitize, fuzz or arm64)" >&2; exit 2 ;;
  esac
done
