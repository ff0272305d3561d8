#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the browser and API tests' npm packages, as pinned by the lockfile beside this script, into a
# folder of the build tree:  install-modules.sh BUILD_FOLDER
# Exits 77 (skipped) when there is no Node.js 18 or later with npm, or npm's registry cannot be
# reached. Scripts of packages are never
# run, and no browser is downloaded: the tests drive Debian's chromium.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dest=$1

if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: no node in PATH (Node.js 18 or later: scripts/install-deps.sh --tests)"
  exit 77
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 18 ]; then
  echo "SKIPPED: node $(node --version) is older than 18"
  exit 77
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: no npm in PATH (Debian's package: npm)"
  exit 77
fi

mkdir -p "$dest"
# Installed already from this very lockfile: nothing to do.
if cmp -s "$here/package-lock.json" "$dest/installed-lock.json" &&
   [ -d "$dest/node_modules/playwright-core" ]; then
  echo "playwright-core is installed in $dest/node_modules"
  exit 0
fi
rm -f "$dest/installed-lock.json"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
if ! PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dest" --ignore-scripts --no-audit --no-fund \
  --prefer-offline; then
  # Without the registry the tests that need these packages cannot run: skipped, not passed.
  if ! npm ping >/dev/null 2>&1; then
    echo "SKIPPED: npm's registry cannot be reached"
    exit 77
  fi
  exit 1
fi
cp "$here/package-lock.json" "$dest/installed-lock.json"
