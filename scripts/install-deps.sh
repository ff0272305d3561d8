#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building needs from Debian's archive (Debian 12):
#   scripts/install-deps.sh [--tests] [--arm64]
#   --tests   what the tests need too
#   --arm64   what the arm64 cross build needs too: the cross compiler, qemu's user-mode emulator,
#             and the arm64 libraries through multiarch (with --tests, GoogleTest's too), libpq's
#             excepted
set -euo pipefail

tests=no
arm64=no
for option in "$@"; do
  case "$option" in
    --tests) tests=yes ;;
    --arm64) arm64=yes ;;
    *) echo "usage: $0 [--tests] [--arm64]" >&2; exit 2 ;;
  esac
done

# mbedtls for the request tool; OpenSSL's libcrypto and jsoncpp for the key holder's tools;
# libsodium (static) and jsoncpp for the activation check; SQLite, libpq and libsodium (the
# passwords of the web desk's users) for the ledger of activation-desk, and GNU libmicrohttpd for
# its web desk; dpkg-dev (dpkg-shlibdeps) and file for packing, which finds the dynamically
# linked package's Depends with them.
packages=(g++ make cmake libmbedtls-dev libssl-dev libjsoncpp-dev libsodium-dev libsqlite3-dev
          libpq-dev libmicrohttpd-dev dpkg-dev file)
if [ "$tests" = yes ]; then
  # GoogleTest for the tests; clang and its runtime libraries for the fuzz targets; iproute2 and
  # valgrind for running the installed tools in network namespaces and under memcheck; groff
  # and lintian for checking the manual pages and packages; openssl for making test keys and
  # verifying licenses; git for the reproducibility check's time stamp; python3 for the script
  # that makes the license vectors; pkg-config for building C programs against the installed
  # activation check; strace for seeing that every file the check opens is close-on-exec; the
  # sqlite3 shell for editing a ledger behind the desk's back, and PostgreSQL's server for the
  # desk's tests to start their own; systemd and man-db for systemd-analyze to verify the desk's
  # unit and find its manual page (installing them starts nothing, in a container too); Debian's
  # chromium for the web desk's tests in a real browser, which Node.js drives through Playwright
  # (its npm package from tests/web/browser/'s lockfile, never a browser of its own); nginx (its
  # smallest build; the tests start it on a configuration of their own) and curl for the desk behind
  # a TLS proxy, as its manual deploys it; tinyproxy for activation-client's tunnel through an HTTP
  # proxy (the tests start it on a configuration of their own); a font with Chinese characters for
  # the screenshots of the customers' page in Chinese. Node.js and
  # npm come from Debian only where no `node` is on the PATH: a Node.js installed another way (18
  # or later) is used as it is.
  packages+=(libgtest-dev clang libclang-rt-14-dev iproute2 valgrind groff-base lintian
             openssl git python3 pkg-config strace sqlite3 postgresql systemd man-db chromium
             nginx-light curl tinyproxy fonts-wqy-microhei)
  command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
fi
if [ "$arm64" = yes ]; then
  packages+=(g++-aarch64-linux-gnu qemu-user-static libmbedtls-dev:arm64 libssl-dev:arm64
             libjsoncpp-dev:arm64 libsodium-dev:arm64 libsqlite3-dev:arm64
             libmicrohttpd-dev:arm64)
  # No libpq-dev:arm64: it cannot be installed beside this machine's libpq-dev, which apt would
  # remove. The arm64 activation-desk is built with SQLite alone; its PostgreSQL tests say so and
  # skip.
  [ "$tests" = no ] || packages+=(libgtest-dev:arm64)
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
if [ "$arm64" = yes ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
