#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Where activation-desk serve's time goes under load: serve on a new ledger with one entitlement
# of 1,000,000 seats, 400 activations from CLIENTS kept-alive clients to warm it, then perf
# (Debian's linux-perf) samples serve's threads, with call graphs, while 2,400 more arrive. Prints
# serve's CPU per activation, the share of each library, and the share of the desk's steps
# (each with what it calls). Needs the benchmark build (bench/run.sh builds it).
#   bench/profile.sh [CLIENTS [LEDGER]]   (8 clients and an SQLite ledger by default; LEDGER a
#                                          desk ledger URL such as postgresql:///db?host=/run/x)
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-8}
build=${BENCH_BUILD:-build/bench}  # another build of the desk, to compare: BENCH_BUILD=/path/to/build
case $build in /*) ;; *) build=$PWD/$build ;; esac
desk=$build/tools/activation-desk/activation-desk
[ -x "$desk" ] || { echo "profile.sh: build the benchmark first (bench/run.sh desk)" >&2; exit 2; }
command -v perf >/dev/null || { echo "profile.sh: needs perf (apt-get install linux-perf)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'kill "$serve" 2>/dev/null || true; rm -rf "$dir"' EXIT
ledger=${2:-sqlite:$dir/ledger.sqlite}
install -m 600 tests/seal/development_private_key.pem "$dir/key.pem"
install -m 600 tests/license/keys/development_signing_key.pem "$dir/sign.pem"
mkdir "$dir/requests"
"$build/bench/bench_make_requests" "$dir/requests" 2800
"$desk" --ledger "$ledger" --operator profile init >/dev/null
code=$("$desk" --ledger "$ledger" --operator profile --json entitlement add --licensee profile \
  --seats 1000000 | jq -r .code)
"$desk" --ledger "$ledger" serve --request-key "$dir/key.pem" --signing-key "$dir/sign.pem" \
  --listen 127.0.0.1:0 --activation-limit 0 2>"$dir/serve.log" &
serve=$!
port=""
for _ in $(seq 600); do
  port=$(sed -n 's|^activation-desk: serving http://127.0.0.1:\([0-9]*\)/$|\1|p' "$dir/serve.log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$dir/serve.log" >&2; exit 1; }
"$build/bench/bench_api_load" "$port" "$code" "$dir/requests" 1 "$clients" $((400 / clients)) >/dev/null
cpu() { awk '{ print $14 + $15 }' "/proc/$serve/stat"; }  # serve's CPU so far, in clock ticks
perf record -e cpu-clock -F 999 --call-graph dwarf,16384 -p "$serve" -o "$dir/perf.data" 2>/dev/null &
recorder=$!
sleep 1
before=$(cpu)
rate=$("$build/bench/bench_api_load" "$port" "$code" "$dir/requests" 401 "$clients" $((2400 / clients)))
after=$(cpu)
kill -INT "$recorder"
wait "$recorder" || true
echo "$clients clients: $(echo "$rate" | awk '{ printf "%.0f activations a second, p99 %.1f ms", $1, $3 }')"
awk -v a="$before" -v b="$after" -v t="$(getconf CLK_TCK)" \
  'BEGIN { printf "serve: %.2f ms of CPU an activation\n\n", (b - a) * 1000 / t / 2400 }'
echo "share of serve's samples by library:"
perf report -i "$dir/perf.data" --no-children --sort dso -g none 2>/dev/null | grep -v '^#' | grep . | sed 's/ *$//' | head -10
echo
echo "share of serve's samples in each step, with what it calls:"
perf report -i "$dir/perf.data" --children --sort symbol -g none 2>/dev/null |
  grep -E '\] (HttpServer::Impl::handle|DeskSite::Context::activate|openSealedText|OpeningKey::open|checkRequestDocument|Desk::decide|Ledger::grantAll|Ledger::decideGrant|SigningKey::sign|Ledger::entitlementFitsChain|Ledger::appendEvent|.*Backend::run|.*Backend::commit|sqlite3_step|PQexecPrepared|fdatasync) ' |
  grep -v '{lambda' | sed -E 's/^ *([0-9.]+%) +[0-9.]+% +\[.\] ([^ ]*( [^ -][^ ]*)*).*$/  \1  \2/'
