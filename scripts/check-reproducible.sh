#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that this source tree builds reproducibly: it is built twice, from copies in two
# different directories, one after the other and under different umasks, and the stripped tools
# and every package (.deb and .tar.gz of each side) must be the same bytes.
#   scripts/check-reproducible.sh [CMAKE-OPTION...]
# The builds are Release builds, as shipped, unless an option says otherwise; they may be packed
# with the development keys (their packages marked ~dev), as the sources come.
# For example, for arm64:
#   scripts/check-reproducible.sh -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/aarch64-linux-gnu.cmake
# Both builds take SOURCE_DATE_EPOCH from the environment, or else from the last commit.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  # The copies are not git checkouts: hand them the time the build itself would take, the one
  # `git archive` wrote into the sources or else the last commit's.
  SOURCE_DATE_EPOCH=$(tr -d '\n' < "$source_dir/cmake/commit_time.txt")
  case "$SOURCE_DATE_EPOCH" in
    '' | *[!0-9]*) SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct) ;;
  esac
  export SOURCE_DATE_EPOCH
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build COPY-DIR UMASK: copies the sources to COPY-DIR/src, builds there and packs to
# COPY-DIR/packages; the stripped tools go to COPY-DIR/stripped.
build() {
  local copy=$1
  mkdir -p "$copy/src" "$copy/stripped"
  tar -C "$source_dir" --exclude-vcs --exclude='./build*' -cf - . | tar -C "$copy/src" -xf -
  # (set -e does not hold in a group whose status is tested: each step is chained.)
  if ! (umask "$2" &&
        cmake -S "$copy/src" -B "$copy/src/build" -DBUILD_TESTING=OFF "${@:3}" &&
        cmake --build "$copy/src/build" -j "$(nproc)" &&
        cd "$copy/src/build" && cpack -B "$copy/packages") > "$copy/log" 2>&1; then
    cat "$copy/log" >&2
    echo "the build in $copy failed" >&2
    return 1
  fi
  local strip
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$copy/src/build/CMakeCache.txt")
  for tool in "$copy/src/build/tools/activation-request/activation-request" \
              "$copy/src/build/tools/activation-check/activation-check" \
              "$copy/src/build/tools/activation-client/activation-client" \
              "$copy/src/build/tools/activation-open/activation-open" \
              "$copy/src/build/tools/activation-grant/activation-grant"; do
    [ -e "$tool" ] && "$strip" -o "$copy/stripped/$(basename "$tool")" "$tool"
  done
  return 0
}

defaults=(-DCMAKE_BUILD_TYPE=Release -DACTIVATION_ALLOW_DEVELOPMENT_KEYS=ON -DACTIVATION_BENCH=OFF)
build "$work/first" 022 "${defaults[@]}" "$@"
build "$work/second-build-elsewhere" 027 "${defaults[@]}" "$@"

status=0
compared=0
for made in "$work"/first/stripped/* "$work"/first/packages/*.{deb,tar.gz}; do
  other=$work/second-build-elsewhere/${made#"$work"/first/}
  name=${made#"$work"/first/}
  if cmp -s "$made" "$other"; then
    echo "same:    $name"
  else
    echo "DIFFERS: $name" >&2
    status=1
  fi
  compared=$((compared + 1))
done
# The request tool and its two packages; with the check, activation-check, activation-client and
# the SDK's two packages; with the key holder's side, its two tools and two packages, and the
# desk's two packages when it was built. Fewer means a build made less than it should have.
tools=$(ls "$work"/first/stripped | wc -l)
expected_tools=1
expected=3
if [ -e "$work/first/stripped/activation-check" ]; then
  expected_tools=$((expected_tools + 2))
  expected=$((expected + 4))
fi
if [ -e "$work/first/stripped/activation-open" ]; then
  expected_tools=$((expected_tools + 2))
  expected=$((expected + 4))
fi
if [ -e "$work/first/src/build/tools/activation-desk/activation-desk" ]; then
  expected=$((expected + 2))
fi
if [ "$compared" -ne "$expected" ] || [ "$tools" -ne "$expected_tools" ]; then
  echo "expected each tool and two packages for each side, compared $compared files for" \
       "$tools tools" >&2
  status=1
fi
exit "$status"
