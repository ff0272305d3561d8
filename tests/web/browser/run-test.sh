#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs one browser test file with node:  run-test.sh FILE.test.mjs
# Exits 77 (skipped) when there is no Node.js 18 or later; the file itself skips when chromium,
# the npm packages or root are missing.
set -eu
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: no node in PATH (Node.js 18 or later: scripts/install-deps.sh --tests)"
  exit 77
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 18 ]; then
  echo "SKIPPED: node $(node --version) is older than 18"
  exit 77
fi
exec node "$1"
