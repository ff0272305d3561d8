#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is needed, builds and installs the tool under build/release/install, and runs it:
#   scripts/run.sh OUTPUT-FILE
# The tool's own status is passed on: 1 means the activation file was written.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 OUTPUT-FILE" >&2
  exit 2
fi
case "$1" in
  /*) output=$1 ;;
  *) output=$PWD/$1 ;;
esac
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release --prefix build/release/install
exec build/release/install/bin/activation-request "$output"
