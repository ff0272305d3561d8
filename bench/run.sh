#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks the installed tool, in one run, against:
#   - the same request made by a shell pipeline of coreutils and `openssl pkeyutl` (pipeline.sh),
#     which is what a user would write instead;
#   - /bin/true, the floor of starting a process;
# and times it in network namespaces holding 10, 100 and 1000 veth interfaces (needs root).
# Then the key holder's activation-open, opening 1000 request files in one call, against:
#   - the per-file shell loop of base64, split and `openssl pkeyutl` (open_pipeline.sh);
#   - the limit: `openssl speed rsa1024`'s private operations per second on one core;
# and its peak memory for 100 and for 10,000 files.
# Then the key holder's activation-grant, one RSA opening and one Ed25519 signature a run, against:
#   - activation-open opening the same request alone;
#   - for its signing code alone, `openssl speed ed25519`'s signatures per second on one core.
# Then the activation check's library, the cost of one check at a product's start, against:
#   - computing the machine's identity alone, and one libsodium Ed25519 verification alone;
#   - `openssl speed ed25519`'s verifications per second on one core;
# on this machine and in network namespaces holding 10, 100 and 1000 veth interfaces.
# Then the vendor's ledger, activation-desk on SQLite:
#   - a grant through the ledger against activation-grant alone on the same request (both write
#     and sync the license; each run's request differs by a trailing newline, so that the desk
#     renews rather than hands back the license it recorded);
#   - a grant with 1,000,000 licenses in the ledger against one with 10;
#   - grants per second of 8 desks at once, on SQLite and on a PostgreSQL server of its own.
# Then the desk on the web, activation-desk serve, on SQLite and on a PostgreSQL server of its own:
#   - activations and renewals per second through its API from 8 and from 64 clients on
#     kept-alive connections, each activation a machine of its own, with the 99th-percentile time
#     of one, against
#   - the floor: the grants a second that opening the request and signing the license allow at
#     the rates `openssl speed -multi` measures on all the cores at once, just before and after
#     each run;
#   - beside them the same grants made one after the other in one process (bench_grant_loop: the
#     keys and the ledger opened once, then for each request what `activation-desk grant` does);
#   - serve's memory with ledgers of 10, 100,000 and 1,000,000 licenses, and with idle
#     connections.
# Then the desk's list pages: the reads behind each (entitlements, first and in the middle, by
# licensee, expiring; the log, first, in the middle, filtered; an entitlement's page) on an SQLite
# ledger of 100,000 entitlements against one of 10 (bench_list_pages), with their ratio.
# Peak memory comes from /usr/bin/time -v. Prints a report and writes it to build/bench/report.md.
#   bench/run.sh [request] [open] [grant] [check] [ledger] [desk] [pages]  (every part when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
scripts/install-deps.sh
missing=no
for program in hyperfine jq openssl ip xargs /usr/bin/time sqlite3; do
  command -v "$program" >/dev/null 2>&1 || missing=yes
done
if [ "$missing" = yes ]; then
  "${as_root[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends \
    hyperfine jq time openssl iproute2 sqlite3
fi

parts=("$@")
[ "${#parts[@]}" -gt 0 ] || parts=(request open grant check ledger desk pages)
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DACTIVATION_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$build/install" --strip >/dev/null
tool=$PWD/$build/install/bin/activation-request
key=$(sed -n 's/^ACTIVATION_PUBLIC_KEY_FILE:FILEPATH=//p' "$build/CMakeCache.txt")
out=$(mktemp -d "$PWD/$build/out.XXXXXX")  # on disk, as a customer writes it: fsync is measured
namespaces=()
cleanup() {
  for ns in "${namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

# A PostgreSQL server of the benchmark's own, its socket in a new folder under /tmp (printed),
# listening on no TCP port; as root it runs as nobody, who cannot enter $out.
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u nobody -- "$@"); else (cd / && "$@"); fi
}
start_bench_postgres() {
  local pg_bin=$1 pg
  pg=$(mktemp -d /tmp/desk-bench-pg.XXXXXX)
  [ "$(id -u)" -ne 0 ] || chown nobody "$pg"
  as_postgres "$pg_bin/initdb" -D "$pg/data" -A trust -U desk -E UTF8 --locale C >/dev/null
  as_postgres "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/log" -w \
    -o "-k $pg -c listen_addresses= -c max_connections=40" start >/dev/null
  echo "$pg"
}
stop_bench_postgres() {
  as_postgres "$1/pg_ctl" -D "$2/data" -m fast -w stop >/dev/null
  rm -rf "$2"
}

# Namespaces actreq-bench-10, -100 and -1000 of that many veth interfaces (no IPv4, so every
# interface is examined), made once for every part that wants them.
can_make_namespaces() { [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; }
make_namespaces() {
  for n in 10 100 1000; do
    ns=actreq-bench-$n
    [[ " ${namespaces[*]} " == *" $ns "* ]] && continue
    ip netns add "$ns"
    namespaces+=("$ns")
    for i in $(seq $((n / 2))); do echo "link add va$i type veth peer name vb$i"; done |
      ip -n "$ns" -batch -
  done
}

mean() { jq -r ".results[] | select(.command == \"$2\") | .mean" "$1"; }
ms() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "met" : "MISSED") }'; }

bench_request() {
  # 1. The tool, the pipeline and the floor, in one hyperfine run. The tool's success status is 1.
  hyperfine -N -i --warmup 10 --min-runs 100 --export-json "$out/start.json" \
    -n tool "$tool $out/tool.dat" \
    -n pipeline "sh bench/pipeline.sh $key $out/pipeline.dat" \
    -n true /bin/true
  same=no
  cmp -s "$out/tool.dat" "$out/pipeline.dat" && same=yes
  tool_s=$(mean "$out/start.json" tool)
  pipeline_s=$(mean "$out/start.json" pipeline)
  true_s=$(mean "$out/start.json" true)

  # 2. Peak memory: the largest of ten runs.
  peak_kb=0
  for _ in $(seq 10); do
    # The tool exits with 1 on success.
    kb=$( { /usr/bin/time -v "$tool" "$out/tool.dat" >/dev/null || true; } 2>&1 |
          sed -n 's/.*Maximum resident set size (kbytes): //p')
    if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
  done

  # 3. Cost against the number of interfaces: namespaces of 10, 100 and 1000 veth interfaces (no
  # IPv4, so every interface is examined). `ip netns exec` itself costs a few milliseconds, timed
  # alone as the base and taken off.
  scaling=""
  if can_make_namespaces; then
    make_namespaces
    hyperfine -N -i --warmup 5 --min-runs 50 --export-json "$out/ns.json" -L n 10,100,1000 \
      "ip netns exec actreq-bench-{n} $tool $out/ns.dat" \
      "ip netns exec actreq-bench-{n} /bin/true"
    ns_mean() {
      jq -r ".results[] | select(.parameters.n == \"$1\" and (.command | endswith(\"$2\"))) | .mean" \
        "$out/ns.json"
    }
    declare -A cost
    for n in 10 100 1000; do
      cost[$n]=$(awk -v t="$(ns_mean "$n" "$out/ns.dat")" -v b="$(ns_mean "$n" /bin/true)" \
        'BEGIN { print t - b }')
    done
    per_low=$(awk -v a="${cost[100]}" -v b="${cost[10]}" 'BEGIN { print (a - b) / 90 }')
    per_high=$(awk -v a="${cost[1000]}" -v b="${cost[100]}" 'BEGIN { print (a - b) / 900 }')
    scaling=$(cat <<TABLE

| interfaces | tool minus \`ip netns exec\` alone |
|---|---|
| 10 | $(ms "${cost[10]}") |
| 100 | $(ms "${cost[100]}") |
| 1000 | $(ms "${cost[1000]}") |

Cost per added interface: $(awk -v s="$per_low" 'BEGIN { printf "%.1f µs", s * 1e6 }') from 10 to 100, \
$(awk -v s="$per_high" 'BEGIN { printf "%.1f µs", s * 1e6 }') from 100 to 1000: \
linear, not worse: $(verdict "$(awk -v l="$per_low" -v h="$per_high" 'BEGIN { print (h <= 2 * l + 2e-6) }')").
TABLE
  )
  else
    scaling=$'\n(namespace scaling skipped: needs root and `ip`)'
  fi

  report+=$(cat <<REPORT
| command | mean |
|---|---|
| activation-request | $(ms "$tool_s") |
| shell pipeline with openssl pkeyutl | $(ms "$pipeline_s") |
| /bin/true | $(ms "$true_s") |

- The pipeline takes $(ratio "$pipeline_s" "$tool_s") times as long as the tool (target at least 30): $(verdict "$(awk -v p="$pipeline_s" -v t="$tool_s" 'BEGIN { print (p >= 30 * t) }')").
- The tool takes $(ratio "$tool_s" "$true_s") times as long as /bin/true (target within 3): $(verdict "$(awk -v t="$tool_s" -v f="$true_s" 'BEGIN { print (t <= 3 * f) }')").
- Peak resident memory: $peak_kb KiB (target under 4096 KiB): $(verdict "$((peak_kb < 4096))").
- The tool's and the pipeline's files are byte-identical on this machine: $same.
$scaling
REPORT
  )
}

# 4. The key holder's tool: 1000 copies of a request this machine wrote, opened in one call, against
# the shell loop over the same files and against the library's own limit for the private operation.
bench_open() {
  local private_key=${BENCH_PRIVATE_KEY:-tests/seal/development_private_key.pem}
  local open_tool=$PWD/$build/install/bin/activation-open
  local files=$out/files key=$out/key.pem pipeline=$PWD/bench/open_pipeline.sh
  mkdir -p "$files"
  install -m 600 "$private_key" "$key"
  local status=0
  "$tool" "$files/r00001.dat" >/dev/null || status=$?
  [ "$status" -eq 1 ]  # the request tool's success
  # Short names, run from their folder: the command line of 10,000 files stays small beside the
  # tool's own memory.
  pushd "$files" >/dev/null
  for i in $(seq -f %05g 2 10000); do ln r00001.dat "r$i.dat"; done
  "$open_tool" --key "$key" r00001.dat >/dev/null  # verified, or the benchmark stops here
  local blocks=$(( $(base64 -d r00001.dat | wc -c) / 128 ))
  local thousand=(r0[01]*.dat)
  thousand=("${thousand[@]:0:1000}")
  printf '%s\n' "${thousand[@]}" > "$out/thousand.txt"

  hyperfine -N --warmup 2 --min-runs 10 --export-json "$out/open.json" \
    -n open "$open_tool --key $key --json ${thousand[*]}"
  hyperfine --runs 2 --export-json "$out/loop.json" \
    -n loop "xargs sh $pipeline $key < $out/thousand.txt > /dev/null"
  local open_s loop_s
  open_s=$(mean "$out/open.json" open)
  loop_s=$(mean "$out/loop.json" loop)
  local speed_ops
  # "rsa 1024 bits <sign time> <verify time> <sign/s> <verify/s>"
  speed_ops=$(openssl speed -seconds 5 rsa1024 2>/dev/null | awk '/^rsa 1024 bits/ { print $6 }')
  local open_ops
  open_ops=$(awk -v n=$((1000 * blocks)) -v s="$open_s" 'BEGIN { printf "%.0f", n / s }')

  peak() {  # the peak resident memory of opening the first $1 files, largest of three runs
    local kb best=0 list=(*.dat)
    for _ in 1 2 3; do
      kb=$( { /usr/bin/time -v "$open_tool" --key "$key" --json "${list[@]:0:$1}" >/dev/null; } 2>&1 |
            sed -n 's/.*Maximum resident set size (kbytes): //p')
      [ "$kb" -gt "$best" ] && best=$kb
    done
    echo "$best"
  }
  local peak_100 peak_10000
  peak_100=$(peak 100)
  peak_10000=$(peak 10000)
  popd >/dev/null

  report+=$(cat <<REPORT

| opening 1000 request files ($blocks blocks each) | mean |
|---|---|
| activation-open --json, one call | $(ms "$open_s") |
| shell loop of base64, split and openssl pkeyutl | $(awk -v s="$loop_s" 'BEGIN { printf "%.2f s", s }') |

- The shell loop takes $(ratio "$loop_s" "$open_s") times as long (target at least 50): $(verdict "$(awk -v l="$loop_s" -v o="$open_s" 'BEGIN { print (l >= 50 * o) }')").
- activation-open opens $open_ops blocks per second; \`openssl speed rsa1024\` signs $speed_ops times per second on one core: $(awk -v a="$open_ops" -v b="$speed_ops" 'BEGIN { printf "%.2f", a / b }') of the limit (target at least 0.75): $(verdict "$(awk -v a="$open_ops" -v b="$speed_ops" 'BEGIN { print (a >= 0.75 * b) }')").
- Peak resident memory: $peak_100 KiB for 100 files, $peak_10000 KiB for 10,000 (target within 10% of each other): $(verdict "$(awk -v a="$peak_100" -v b="$peak_10000" 'BEGIN { print (b <= 1.1 * a && a <= 1.1 * b) }')").
REPORT
)
}

# 5. The key holder's grant: per run one RSA opening (of a request this machine wrote) and one
# signature, written to disk and synced, against opening the same request alone; then the
# signing code alone against the library's own figure for Ed25519 signatures.
bench_grant() {
  local private_key=${BENCH_PRIVATE_KEY:-tests/seal/development_private_key.pem}
  local signing_key=${BENCH_SIGNING_KEY:-tests/license/keys/development_signing_key.pem}
  local open_tool=$PWD/$build/install/bin/activation-open
  local grant_tool=$PWD/$build/install/bin/activation-grant
  local dir=$out/grant
  mkdir -p "$dir"
  local key=$dir/key.pem sign=$dir/signing_key.pem request=$dir/request.dat
  install -m 600 "$private_key" "$key"
  install -m 600 "$signing_key" "$sign"
  local status=0
  "$tool" "$request" >/dev/null || status=$?
  [ "$status" -eq 1 ]  # the request tool's success
  local grant="$grant_tool --request-key $key --signing-key $sign --licensee bench --expires never"
  $grant --output "$dir/license.txt" "$request" >/dev/null  # granted, or the benchmark stops here

  # The license written to memory too (/dev/shm), which shows what syncing it to disk costs.
  local memory
  memory=$(mktemp -d /dev/shm/grant-bench.XXXXXX)
  hyperfine -N --warmup 10 --min-runs 200 --export-json "$out/grant.json" \
    -n grant "$grant --force --output $dir/license.txt $request" \
    -n memory "$grant --force --output $memory/license.txt $request" \
    -n open "$open_tool --key $key $request"
  rm -rf "$memory"
  local grant_s memory_s open_s sign_ops speed_ops
  grant_s=$(mean "$out/grant.json" grant)
  memory_s=$(mean "$out/grant.json" memory)
  open_s=$(mean "$out/grant.json" open)
  spread() { ms "$(jq -r ".results[] | select(.command == \"$1\") | .stddev" "$out/grant.json")"; }
  sign_ops=$("$build/bench/bench_sign_rate" "$sign" 5)
  # " 253 bits EdDSA (Ed25519)   <sign time> <verify time> <sign/s> <verify/s>"
  speed_ops=$(openssl speed -seconds 5 ed25519 2>/dev/null | awk '/Ed25519/ { print $(NF-1) }')

  report+=$(cat <<REPORT

| one request, one process each | mean | standard deviation | per second |
|---|---|---|---|
| activation-grant (open, sign, write and sync the license) | $(ms "$grant_s") | $(spread grant) | $(awk -v s="$grant_s" 'BEGIN { printf "%.0f", 1 / s }') |
| activation-grant, the license written to /dev/shm | $(ms "$memory_s") | $(spread memory) | $(awk -v s="$memory_s" 'BEGIN { printf "%.0f", 1 / s }') |
| activation-open (open alone) | $(ms "$open_s") | $(spread open) | $(awk -v s="$open_s" 'BEGIN { printf "%.0f", 1 / s }') |

- A grant takes $(ratio "$grant_s" "$open_s") times as long as opening the request alone, $(ratio "$memory_s" "$open_s") times with the license written to memory.
- activation-grant's signing code makes $(awk -v n="$sign_ops" 'BEGIN { printf "%.0f", n }') license signatures per second on one core; \`openssl speed ed25519\` signs $(awk -v n="$speed_ops" 'BEGIN { printf "%.0f", n }') times per second: $(awk -v a="$sign_ops" -v b="$speed_ops" 'BEGIN { printf "%.2f", a / b }') of the library's figure.
REPORT
)
}

# 6. The activation check: the library's whole check of a license per call (the license is read
# into memory once, as a product holds it), against the identity alone and one verification alone,
# and libsodium's verification against OpenSSL's. The license is the committed vector valid.lic:
# on another machine its verdict is other-machine, after the same work as a valid one.
bench_check() {
  local rate=$build/bench/bench_check_rate license=tests/license/vectors/valid.lic
  local check_ops identity_ops verify_ops speed_ops
  check_ops=$("$rate" check 5 "$license")
  identity_ops=$("$rate" identity 5)
  verify_ops=$("$rate" verify 5)
  # " 253 bits EdDSA (Ed25519)   <sign time> <verify time> <sign/s> <verify/s>"
  speed_ops=$(openssl speed -seconds 5 ed25519 2>/dev/null | awk '/Ed25519/ { print $NF }')
  us() { awk -v n="$1" 'BEGIN { printf "%.1f µs", 1e6 / n }'; }
  within() {  # 1 when the check's time is within $2 times identity + one verification
    awk -v c="$1" -v f="$2" -v i="$identity_ops" -v v="$verify_ops" \
      'BEGIN { print (1 / c <= f * (1 / i + 1 / v)) }'
  }
  local rows=""
  if can_make_namespaces; then
    make_namespaces
    for n in 10 100 1000; do
      local ns_check ns_identity
      ns_check=$(ip netns exec "actreq-bench-$n" "$rate" check 3 "$license")
      ns_identity=$(ip netns exec "actreq-bench-$n" "$rate" identity 3)
      rows+="| $n interfaces | $(us "$ns_check") | $(us "$ns_identity") | $(us "$verify_ops") | $(verdict "$(awk -v c="$ns_check" -v i="$ns_identity" -v v="$verify_ops" 'BEGIN { print (1 / c <= 1.3 * (1 / i + 1 / v)) }')") |"$'\n'
    done
  fi

  report+=$(cat <<REPORT

| one check per call, on one core | check | identity alone | one verification | check within 1.3 times identity + verification |
|---|---|---|---|---|
| this machine | $(us "$check_ops") | $(us "$identity_ops") | $(us "$verify_ops") | $(verdict "$(within "$check_ops" 1.3)") |
${rows}
- libsodium verifies $(awk -v n="$verify_ops" 'BEGIN { printf "%.0f", n }') signatures per second; \`openssl speed ed25519\` verifies $(awk -v n="$speed_ops" 'BEGIN { printf "%.0f", n }'): a verification takes $(awk -v a="$verify_ops" -v b="$speed_ops" 'BEGIN { printf "%.2f", b / a }') times OpenSSL's (target within 1.5): $(verdict "$(awk -v a="$verify_ops" -v b="$speed_ops" 'BEGIN { print (b / a <= 1.5) }')").
REPORT
)
}

# 7. The vendor's ledger: activation-desk's grant against activation-grant's, a full ledger
# against a nearly empty one, and 8 desks at once on SQLite and on PostgreSQL.
bench_ledger() {
  local private_key=${BENCH_PRIVATE_KEY:-tests/seal/development_private_key.pem}
  local signing_key=${BENCH_SIGNING_KEY:-tests/license/keys/development_signing_key.pem}
  local desk_tool=$PWD/$build/install/bin/activation-desk
  local grant_tool=$PWD/$build/install/bin/activation-grant
  local dir=$out/ledger
  mkdir -p "$dir/requests"
  local key=$dir/key.pem sign=$dir/signing_key.pem
  install -m 600 "$private_key" "$key"
  install -m 600 "$signing_key" "$sign"
  "$build/bench/bench_make_requests" "$dir/requests" 300
  local keys="--request-key $key --signing-key $sign"
  desk_on() { echo "$desk_tool --ledger $1 --operator bench"; }
  new_ledger() {  # a ledger at $1 with one entitlement of 1,000,000 seats; prints its code
    $(desk_on "$1") init >/dev/null
    $(desk_on "$1") --json entitlement add --licensee bench --seats 1000000 | jq -r .code
  }

  # 1. The desk against activation-grant, and a ledger of 10 licenses against one of 1,000,000.
  local small=sqlite:$dir/small.sqlite big=sqlite:$dir/big.sqlite small_code big_code
  small_code=$(new_ledger "$small")
  for i in $(seq -f %05g 1 10); do
    $(desk_on "$small") grant --entitlement "$small_code" $keys "$dir/requests/r$i.dat" >/dev/null 2>&1
  done
  cp "$dir/small.sqlite" "$dir/big.sqlite"
  big_code=$small_code
  # BENCH_LEDGER_FILLER (999,990) more licenses under an entitlement of their own, each with its
  # seat and its grant event, chained and hashed as the desk does (bench_fill_ledger). The first
  # grant after them walks them once (timed on its own below); later ones walk from its mark.
  local filler=${BENCH_LEDGER_FILLER:-999990}
  "$build/bench/bench_fill_ledger" "$dir/big.sqlite" "$filler"
  local licenses first_s
  licenses=$(sqlite3 "$dir/big.sqlite" "SELECT COUNT(*) FROM licenses")
  # The first grant after them: it walks the events since its entitlement's mark, once.
  local first_start first_end
  first_start=$(date +%s.%N)
  $(desk_on "$big") grant --entitlement "$big_code" $keys "$dir/requests/r00300.dat" >/dev/null 2>&1
  first_end=$(date +%s.%N)
  first_s=$(awk -v s="$first_start" -v e="$first_end" 'BEGIN { print e - s }')
  for name in grant desk big; do cp "$dir/requests/r00001.dat" "$dir/$name.dat"; done
  printf 'for f in "$@"; do printf "\\n" >> "$f"; done\n' > "$dir/grow.sh"
  local grow="sh $dir/grow.sh $dir/grant.dat $dir/desk.dat $dir/big.dat"
  hyperfine -N --warmup 5 --min-runs 100 --prepare "$grow" --export-json "$out/ledger.json" \
    -n grant "$grant_tool $keys --licensee bench --expires never --force --output $dir/g.lic $dir/grant.dat" \
    -n desk "$(desk_on "$small") grant --entitlement $small_code $keys --force --output $dir/d.lic $dir/desk.dat" \
    -n big "$(desk_on "$big") grant --entitlement $big_code $keys --force --output $dir/b.lic $dir/big.dat"
  local grant_s desk_s big_s
  grant_s=$(mean "$out/ledger.json" grant)
  desk_s=$(mean "$out/ledger.json" desk)
  big_s=$(mean "$out/ledger.json" big)

  # 2. 8 desks at once, each granting 25 machines of its own a seat, on SQLite and PostgreSQL,
  # against the floor of opening and signing alone.
  local floor_s
  floor_s=$(floor_rate $(( $(base64 -d < "$dir/requests/r00001.dat" | wc -c) / 128 )) | awk '{ print $1 }')
  concurrent() {  # $1 the ledger; prints grants per second
    local code start end
    code=$(new_ledger "$1")
    start=$(date +%s.%N)
    for w in $(seq 0 7); do
      (for i in $(seq $((11 + w * 25)) $((10 + (w + 1) * 25))); do
         $(desk_on "$1") grant --entitlement "$code" $keys "$dir/requests/r$(printf %05d "$i").dat" \
           >/dev/null 2>&1
       done) &
    done
    wait
    end=$(date +%s.%N)
    [ "$($(desk_on "$1") --json seats "$code" | wc -l)" -eq 200 ]
    $(desk_on "$1") log --verify >/dev/null
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", 200 / (e - s) }'
  }
  local sqlite_rate postgres_rate="(no PostgreSQL: /usr/lib/postgresql/*/bin not found)"
  sqlite_rate=$(concurrent "sqlite:$dir/concurrent.sqlite")
  local pg_bin
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  if [ -n "$pg_bin" ]; then
    local pg
    pg=$(start_bench_postgres "$pg_bin")
    "$pg_bin/createdb" -h "$pg" -U desk bench
    postgres_rate=$(concurrent "postgresql:///bench?host=$pg&user=desk")
    stop_bench_postgres "$pg_bin" "$pg"
  fi

  report+=$(cat <<REPORT

| one grant, one process each (license written and synced) | mean |
|---|---|
| activation-grant | $(ms "$grant_s") |
| activation-desk grant, SQLite ledger of 10 licenses | $(ms "$desk_s") |
| activation-desk grant, SQLite ledger of $licenses licenses | $(ms "$big_s") |
| the first of them after the $filler were added (walks their events once) | $(ms "$first_s") |

- A grant through the ledger takes $(awk -v a="$desk_s" -v b="$grant_s" 'BEGIN { printf "%.2f", a / b }') times as long as activation-grant alone (target at most 1.3): $(verdict "$(awk -v d="$desk_s" -v g="$grant_s" 'BEGIN { print (d <= 1.3 * g) }')").
- With $licenses licenses a grant takes $(ratio "$big_s" "$desk_s") times as long as with 10 (target at most 1.2): $(verdict "$(awk -v b="$big_s" -v s="$desk_s" 'BEGIN { print (b <= 1.2 * s) }')").

| 8 desks at once, 200 grants of distinct machines, a process each | grants per second | of the floor |
|---|---|---|
| SQLite | $sqlite_rate | $(awk -v r="$sqlite_rate" -v f="$floor_s" 'BEGIN { printf "%.2f", r / f }') |
| PostgreSQL | $postgres_rate | $(awk -v r="$postgres_rate" -v f="$floor_s" 'BEGIN { if (r + 0 > 0) printf "%.2f", r / f }') |

The floor, $floor_s grants a second: what opening the request and signing the license allow at
the rates \`openssl speed -multi $(nproc)\` measured on this machine's $(nproc) cores together; each
process here also starts and loads its keys.
REPORT
)
}

# The floor of one grant: opening its request (one RSA-1024 private operation per 128-byte block,
# $1 blocks) and one Ed25519 signature, at the rates `openssl speed -multi` measures on all the
# cores at once: the grants a second the keys alone allow this machine. Prints
# "grants-per-second rsa-ops ed-ops", the operations a second of all the cores.
floor_rate() {
  local rsa ed
  rsa=$(openssl speed -seconds 2 -multi "$(nproc)" rsa1024 2>/dev/null | awk '/^rsa 1024 bits/ { print $6 }')
  ed=$(openssl speed -seconds 2 -multi "$(nproc)" ed25519 2>/dev/null | awk '/bits EdDSA \(Ed25519\)/ { print $(NF-1) }')
  if ! awk -v r="$rsa" -v e="$ed" 'BEGIN { exit !(r + 0 > 0 && e + 0 > 0) }'; then
    echo "bench: openssl speed gave no rate (rsa1024 \"$rsa\", ed25519 \"$ed\")" >&2
    return 1
  fi
  awk -v b="$1" -v r="$rsa" -v e="$ed" 'BEGIN { printf "%.0f %.0f %.0f\n", 1 / (b / r + 1 / e), r, e }'
}

# The peak and the present resident memory of process $1, in KiB: "peak now".
memory_of() { awk '/^VmHWM:/ { peak = $2 } /^VmRSS:/ { now = $2 } END { print peak, now }' "/proc/$1/status"; }

# 8. The desk on the web: activations and renewals through the API from 8 and from 64 clients,
# against the floor of what opening and signing alone allow, on SQLite and PostgreSQL; the
# in-process loop of grants beside them; serve's memory with ledgers of 10, 100,000 and
# 1,000,000 licenses, and with idle connections.
bench_desk() {
  local private_key=${BENCH_PRIVATE_KEY:-tests/seal/development_private_key.pem}
  local signing_key=${BENCH_SIGNING_KEY:-tests/license/keys/development_signing_key.pem}
  local desk_tool=$PWD/$build/install/bin/activation-desk
  local count=${BENCH_DESK_REQUESTS:-3200}  # activations a run, from 8 and from 64 clients
  local dir=$out/desk
  mkdir -p "$dir/requests"
  local key=$dir/key.pem sign=$dir/signing_key.pem
  install -m 600 "$private_key" "$key"
  install -m 600 "$signing_key" "$sign"
  "$build/bench/bench_make_requests" "$dir/requests" $((2 * count))
  local blocks floor
  blocks=$(( $(base64 -d < "$dir/requests/r00001.dat" | wc -c) / 128 ))
  floor=$(floor_rate "$blocks")
  new_ledger() {  # a ledger at $1 with one entitlement of 1,000,000 seats; prints its code
    "$desk_tool" --ledger "$1" --operator bench init >/dev/null
    "$desk_tool" --ledger "$1" --operator bench --json entitlement add --licensee bench \
      --seats 1000000 | jq -r .code
  }
  serve_pid="" serve_port=""
  start_serve() {  # $1 a name, $2 a ledger: sets serve_pid and serve_port
    serve_port=""
    "$desk_tool" --ledger "$2" serve --request-key "$key" --signing-key "$sign" \
      --listen 127.0.0.1:0 --activation-limit 0 2>"$dir/$1.serve.log" &
    serve_pid=$!
    for _ in $(seq 600); do
      serve_port=$(sed -n 's|^activation-desk: serving http://127.0.0.1:\([0-9]*\)/$|\1|p' "$dir/$1.serve.log")
      [ -n "$serve_port" ] && return 0
      sleep 0.05
    done
    cat "$dir/$1.serve.log" >&2
    kill "$serve_pid"
    return 1
  }
  # A shared machine's speed drifts from minute to minute: each run is set against the floor
  # measured just before it and just after, the mean of the two.
  echo "$floor" | awk '{ print $1 }' >"$dir/floor"
  load() {  # $1 code, $2 first request, $3 clients: "rate p50 p99 floor" of $count activations
    local result before after
    before=$(cat "$dir/floor")
    result=$("$build/bench/bench_api_load" "$serve_port" "$1" "$dir/requests" "$2" "$3" $((count / $3))) || return 1
    after=$(floor_rate "$blocks" | awk '{ print $1 }')
    echo "$after" >"$dir/floor"
    echo "$result $(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.0f", (a + b) / 2 }')"
  }
  # $1 a name, $2 and $3 two new ledgers; prints "loop-rate loop-p99", then "rate p99 floor" of
  # activations from 8 and 64 clients and of renewals from 8 and 64
  measure() {
    local code loop a8 a64 r8 r64
    code=$(new_ledger "$2")
    loop=$("$build/bench/bench_grant_loop" "$2" "$code" "$key" "$sign" "$dir/requests" 1 400)
    "$desk_tool" --ledger "$2" log --verify >/dev/null || return 1
    code=$(new_ledger "$3")
    start_serve "$1" "$3" || return 1
    floor_rate "$blocks" | awk '{ print $1 }' >"$dir/floor"
    a8=$(load "$code" 1 8) && a64=$(load "$code" $((count + 1)) 64) &&
      # Renewals: with the terms changed, every machine asks again and is renewed on its seat.
      "$desk_tool" --ledger "$3" --operator bench entitlement change "$code" --feature renewed >/dev/null &&
      r8=$(load "$code" 1 8) && r64=$(load "$code" $((count + 1)) 64) || { kill "$serve_pid"; return 1; }
    kill -TERM "$serve_pid"
    wait "$serve_pid"
    [ "$("$desk_tool" --ledger "$3" --json seats "$code" | wc -l)" -eq $((2 * count)) ] || return 1
    [ "$("$desk_tool" --ledger "$3" --json log | grep -c '"kind":"re-grant"')" -eq $((2 * count)) ] || return 1
    "$desk_tool" --ledger "$3" log --verify >/dev/null || return 1
    echo "$loop" | awk '{ printf "%s %s ", $1, $3 }'
    local field
    for field in "$a8" "$a64" "$r8" "$r64"; do echo "$field" | awk '{ printf "%s %s %s ", $1, $3, $4 }'; done
    echo
  }
  local sqlite postgres=""
  sqlite=$(measure sqlite "sqlite:$dir/loop.sqlite" "sqlite:$dir/api.sqlite")
  local pg_bin
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  if [ -n "$pg_bin" ]; then
    local pg
    pg=$(start_bench_postgres "$pg_bin")
    "$pg_bin/createdb" -h "$pg" -U desk loop
    "$pg_bin/createdb" -h "$pg" -U desk api
    postgres=$(measure postgresql "postgresql:///loop?host=$pg&user=desk" "postgresql:///api?host=$pg&user=desk")
    stop_bench_postgres "$pg_bin" "$pg"
  fi

  # Memory: serve on ledgers of 10, 100,000 and 1,000,000 licenses (the filler each under an
  # entitlement of its own, by bench_fill_ledger), each granting the same 800 machines from 8
  # clients; then, on the small one, 250 idle connections held.
  local small=$dir/small.sqlite mid=$dir/mid.sqlite big=$dir/big.sqlite small_code i
  small_code=$(new_ledger "sqlite:$small")
  for i in $(seq -f %05g 1 10); do
    "$desk_tool" --ledger "sqlite:$small" --operator bench grant --entitlement "$small_code" \
      --request-key "$key" --signing-key "$sign" --output "$dir/m$i.lic" "$dir/requests/r$i.dat" >/dev/null 2>&1
  done
  local filler=${BENCH_LEDGER_FILLER:-999990}
  cp "$small" "$mid"
  "$build/bench/bench_fill_ledger" "$mid" $(( (filler + 10) / 10 - 10 ))
  cp "$small" "$big"
  "$build/bench/bench_fill_ledger" "$big" "$filler"
  local mid_licenses big_licenses
  mid_licenses=$(sqlite3 "$mid" "SELECT COUNT(*) FROM licenses")
  big_licenses=$(sqlite3 "$big" "SELECT COUNT(*) FROM licenses")
  local peak
  memory_run() {  # $1 a name, $2 a ledger file: serve started, its peak (KiB) after 800 activations in $peak
    start_serve "$1" "sqlite:$2" || return 1
    "$build/bench/bench_api_load" "$serve_port" "$small_code" "$dir/requests" 11 8 100 >/dev/null ||
      { kill "$serve_pid"; return 1; }
    peak=$(memory_of "$serve_pid" | awk '{ print $1 }')
  }
  local small_peak mid_peak big_peak idle_before idle_after idle_open
  memory_run big "$big" || return 1
  big_peak=$peak
  kill -TERM "$serve_pid"
  wait "$serve_pid"
  memory_run mid "$mid" || return 1
  mid_peak=$peak
  kill -TERM "$serve_pid"
  wait "$serve_pid"
  memory_run small "$small" || return 1
  small_peak=$peak
  idle_before=$(memory_of "$serve_pid" | awk '{ print $2 }')
  "$build/bench/bench_api_load" "$serve_port" --idle 250 6 >"$dir/idle.out" &
  local idle_pid=$!
  sleep 4
  idle_after=$(memory_of "$serve_pid" | awk '{ print $2 }')
  wait "$idle_pid" || true
  idle_open=$(cat "$dir/idle.out")
  kill -TERM "$serve_pid"
  wait "$serve_pid"

  row() {  # $1 the backend, $2 the measures: each API run against its own floor
    echo "$2" | awk -v name="$1" '{
      printf "| %s | %.0f (%.1f ms) | %.0f (%.1f ms) | %.2f | %.0f (%.1f ms) | %.2f | %.0f (%.1f ms) | %.2f | %.0f (%.1f ms) | %.2f | %s |\n",
        name, $1, $2, $3, $4, $3 / $5, $6, $7, $6 / $8, $9, $10, $9 / $11, $12, $13, $12 / $14,
        ((2 * $3 >= $5 && 2 * $6 >= $8 && 2 * $9 >= $11 && 2 * $12 >= $14) ? "met" : "MISSED") }'
  }
  local rows
  rows=$(row SQLite "$sqlite")
  if [ -n "$postgres" ]; then
    rows+=$'\n'$(row PostgreSQL "$postgres")
  else
    rows+=$'\n'"| PostgreSQL | (no PostgreSQL: /usr/lib/postgresql/*/bin not found) | | | | | | | | | |"
  fi
  local floors
  floors=$(printf '%s\n%s\n' "$sqlite" "$postgres" | awk 'NF { for (i = 5; i <= NF; i += 3) printf "%s%s", (n++ ? ", " : ""), $i }')

  report+=$(cat <<REPORT

The floor: a request of $blocks blocks takes $blocks RSA-1024 private operations to open and a license one
Ed25519 signature; at the start \`openssl speed -multi $(nproc)\` made $(echo "$floor" | awk '{ print $2 }') and $(echo "$floor" | awk '{ print $3 }') of them a second on this
machine's $(nproc) cores together, so the keys alone allowed $(echo "$floor" | awk '{ print $1 }') grants a second. The machine's speed
drifts: each API run below is set against the mean of the floor measured just before it and just
after ($floors grants a second, in the order of the runs).

| $count grants of distinct machines a run, one entitlement | in one process, one after the other (p99) | API, 8 kept-alive clients (p99) | of the floor | API, 64 clients (p99) | of the floor | renewals, 8 clients (p99) | of the floor | renewals, 64 clients (p99) | of the floor | every API run at least half the floor |
|---|---|---|---|---|---|---|---|---|---|---|
$rows

| serve's memory | KiB |
|---|---|
| peak, a ledger of 10 licenses, 800 activations | $small_peak |
| peak, a ledger of $mid_licenses licenses, the same 800 activations | $mid_peak |
| peak, a ledger of $big_licenses licenses, the same 800 activations | $big_peak |
| resident, then with $idle_open idle connections held | $idle_before, then $idle_after |

- From $mid_licenses licenses to $big_licenses serve's peak grows $(awk -v b="$big_peak" -v s="$mid_peak" 'BEGIN { printf "%.2f", b / s }') times (target flat: within 1.1): $(verdict "$(awk -v b="$big_peak" -v s="$mid_peak" 'BEGIN { print (b <= 1.1 * s) }')"). From 10 licenses the step is the ledger connections' page caches filling, a fixed budget (SQLite's default, 2 MiB a connection).
- $idle_open idle connections add $(awk -v a="$idle_after" -v b="$idle_before" 'BEGIN { printf "%.0f", a - b }') KiB, $(awk -v a="$idle_after" -v b="$idle_before" -v n="$idle_open" 'BEGIN { printf "%.1f", (a - b) / n }') KiB each.
REPORT
)
}

# 9. The desk's list pages: each page's reads, medians of 501, on 100,000 entitlements against 10.
bench_pages() {
  local dir=$out/pages
  mkdir -p "$dir"
  local table
  table=$("$build/bench/bench_list_pages" "$dir")
  rm -f "$dir"/*.sqlite*
  report+=$(cat <<REPORT

## The desk's list pages, a ledger of 100,000 entitlements against one of 10

Each ledger holds for each entitlement a seat, a license and two events. Pages of 4 rows, which
every list of the small ledger fills; medians of 501 reads (of 11 for the whole tables, as the
pages read them before they were paged).

\`\`\`
$table
\`\`\`
REPORT
)
}

report=""
if wants request; then bench_request; fi
if wants open; then bench_open; fi
if wants grant; then bench_grant; fi
if wants check; then bench_check; fi
if wants ledger; then bench_ledger; fi
if wants desk; then bench_desk; fi
if wants pages; then bench_pages; fi
printf '%s\n' "$report" | tee "$build/report.md"
