#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is needed, then builds and tests the tool in each build variant:
#   scripts/test.sh [VARIANT...]        (every variant when none is named)
#   default    the shipped build (static), warnings as errors; every test
#   dynamic    the request tool and the check linked dynamically, the check trusting two keys (as
#              while a signing key is rotated); their tests, memcheck of the installed tool
#              included. The desk is linked dynamically in every build: it is left out here.
#   sanitize   AddressSanitizer and UndefinedBehaviorSanitizer; every test again
#   fuzz       clang and libFuzzer; each fuzz target for ACTIVATION_FUZZ_SECONDS (default 10)
#   arm64      cross-built for aarch64, the programs run under qemu's emulator: the tests of what
#              differs by architecture (the request tool, the check, the key holder's tools, the
#              packages); the desk's are this machine's
set -euo pipefail
cd "$(dirname "$0")/.."

variants=("$@")
[ "${#variants[@]}" -gt 0 ] || variants=(default dynamic sanitize fuzz arm64)
jobs=$(nproc)

# Every variant is built with the committed development keys, which the tests need: their
# packages, which the tests make, are marked ~dev rather than refused. A variant's tests are on
# whatever an earlier configure left in its cache, and a variant that finds no test fails. The
# benchmark's programs are built (and so kept free of warnings) in the default variant only.
# The test builds keep line tables only (-g1): what a backtrace, a sanitizer's report or valgrind
# needs to name a function and line, and about a quarter less compiling than full debug info.
#   build_and_test DIR OPTIMIZATION CMAKE-OPTION...
build_and_test() {
  local dir=$1 level=$2
  shift 2
  cmake -S . -B "$dir" -DACTIVATION_WERROR=ON -DACTIVATION_ALLOW_DEVELOPMENT_KEYS=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$level -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$level -g1 -DNDEBUG" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

deps=(--tests)
case " ${variants[*]} " in *" arm64 "*) deps+=(--arm64) ;; esac
scripts/install-deps.sh "${deps[@]}"
for variant in "${variants[@]}"; do
  echo "== $variant"
  case "$variant" in
    default) build_and_test build/test -O2 -DBUILD_TESTING=ON ;;
    dynamic)
      build_and_test build/dynamic -O2 -DBUILD_TESTING=ON -DACTIVATION_STATIC=OFF -DACTIVATION_DESK=OFF -DACTIVATION_BENCH=OFF \
        "-DACTIVATION_LICENSE_PUBLIC_KEYS=$PWD/tests/license/keys/development_signing_public_key.pem;$PWD/tests/license/keys/second_signing_public_key.pem" ;;
    # -O1, as the sanitizers advise: the code instrumented compiles in far less time than at -O2.
    sanitize) build_and_test build/sanitize -O1 -DBUILD_TESTING=ON -DACTIVATION_SANITIZE=ON -DACTIVATION_BENCH=OFF ;;
    fuzz)
      # The fuzz targets' libraries only: no target takes the desk's.
      CXX=clang++ build_and_test build/fuzz -O2 -DACTIVATION_FUZZ=ON -DBUILD_TESTING=OFF -DACTIVATION_DESK=OFF -DACTIVATION_BENCH=OFF \
        -DACTIVATION_FUZZ_SECONDS="${ACTIVATION_FUZZ_SECONDS:-10}" ;;
    arm64)
      # The request tool built for this machine too, for the tests to compare the files with, and
      # this machine's SDK package, which a test installs beside the arm64 one.
      cmake -S . -B build/host-tool -DBUILD_TESTING=OFF -DACTIVATION_OPEN=OFF \
        -DACTIVATION_ALLOW_DEVELOPMENT_KEYS=ON
      cmake --build build/host-tool -j "$jobs"
      rm -rf build/host-tool/packages
      cpack --config build/host-tool/CPackConfig.cmake -G DEB -B build/host-tool/packages
      host_sdk=(build/host-tool/packages/libactivation-check-dev_*.deb)
      build_and_test build/arm64 -O2 -DBUILD_TESTING=ON -DACTIVATION_BENCH=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
        -DACTIVATION_HOST_REQUEST_TOOL="$PWD/build/host-tool/tools/activation-request/activation-request" \
        -DACTIVATION_HOST_SDK_PACKAGE="$PWD/${host_sdk[0]}" ;;
    *) echo "unknown variant: $variant (default, dynamic, sanitize, fuzz or arm64)" >&2; exit 2 ;;
  esac
done
