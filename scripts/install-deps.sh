#!/usr/bin/env bash
# Installs what building needs, and with --tests what the tests need too, from Debian's archive
# (Debian 12).
set -euo pipefail

# mbedtls for the request tool; OpenSSL's libcrypto and jsoncpp for the key holder's tool.
packages=(g++ make cmake libmbedtls-dev libssl-dev libjsoncpp-dev)
if [ "${1:-}" = --tests ]; then
  # GoogleTest for the tests; clang and its runtime libraries for the fuzz targets; iproute2 and
  # valgrind for running the installed tools in network namespaces and under memcheck; file,
  # groff and dpkg-dev (dpkg-shlibdeps) for checking the shipped binaries, packages and manual
  # pages; openssl for making test keys.
  packages+=(libgtest-dev clang libclang-rt-14-dev iproute2 valgrind file groff-base dpkg-dev
             openssl)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
