#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# What a user would write instead of the tool: the same request gathered with coreutils, grep, sed
# and ip, sealed with `openssl pkeyutl` (raw RSA, one call per 128-byte block), then `base64 -w0`.
# Not byte-identical to the tool: a shell cannot ask the disk for its ATA identity, so the disk
# members are empty, and only the address choice of wired before wireless, physical before
# virtual is kept.
#   pipeline.sh PUBLIC-KEY-PEM OUTPUT-FILE
set -eu
key=$1
output=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

address_of() {
  tr 'a-f:' 'A-F-' < "/sys/class/net/$1/address" 2>/dev/null || true
}

# The preferred address: rank = 1 if wireless + 2 if virtual, lower wins, ties keep the first.
mac="X: not found"
best=9
for name in $(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' \t'); do
  [ "$name" = lo ] && continue
  candidate=$(address_of "$name")
  [ "${#candidate}" -eq 17 ] || continue
  rank=0
  case "$name" in w*) rank=1 ;; esac
  [ -e "/sys/class/net/$name/wireless" ] || [ -e "/sys/class/net/$name/phy80211" ] && rank=1
  [ -e "/sys/devices/virtual/net/$name" ] && rank=$((rank + 2))
  if [ "$rank" -lt "$best" ]; then best=$rank; mac=$candidate; fi
  [ "$rank" -eq 0 ] && break
done
echo "$mac" | grep -Eq '^[0-9A-Fa-f]{2}(-[0-9A-Fa-f]{2}){5}$' || { echo "invalid device"; exit 0; }

# The first non-zero address among the interfaces with an IPv4 address.
first=""
for name in $(ip -o -4 addr show | cut -d' ' -f2 | uniq); do
  first=$(address_of "$name")
  [ "$first" != "00-00-00-00-00-00" ] && break
done

md5() { printf '%s' "$1" | md5sum | cut -c1-32; }
line() { grep -m1 "$1" "$2" || true; }
# A JSON string of raw text: backslash, quote, tab and newline escaped.
json() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' | sed -e ':a;N;$!ba;s/\n/\\n/g'
}

inner=$(printf '{\n   "cpuCores" : "%s\\n",\n   "cpuModel" : "%s\\n",\n   "diskInfo" : "",\n   "firstMacAddress" : "%s",\n   "hdModel" : "",\n   "macAddress" : "%s",\n   "memoryInfo" : "%s\\n",\n   "osVersion" : "%s\\n"\n}\n' \
  "$(json "$(line 'cpu cores' /proc/cpuinfo)")" "$(json "$(line 'model name' /proc/cpuinfo)")" \
  "$first" "$mac" "$(json "$(line MemTotal /proc/meminfo)")" \
  "$(json "$(line 'Linux version' /proc/version)")")
printf '{\n   "assistantVersion" : "1.0",\n   "deviceFingerPrint" : "%s",\n   "deviceInfo" : "%s\\n",\n   "firstDeviceFinger" : "%s",\n   "platform" : "linux",\n   "sdkType" : "Quorvex"\n}\n' \
  "$(md5 "$mac")" "$(json "$inner")" "$(md5 "$first")" > "$work/document"

# Whole 128-byte blocks, the last one completed with zero bytes; raw RSA on each.
size=$(stat -c %s "$work/document")
truncate -s $(( (size + 127) / 128 * 128 )) "$work/document"
split -b 128 -a 3 -d "$work/document" "$work/block."
for block in "$work"/block.*; do
  openssl pkeyutl -encrypt -pubin -inkey "$key" -pkeyopt rsa_padding_mode:none -in "$block"
done > "$work/sealed"
base64 -w0 "$work/sealed" > "$output"
sync "$output"
echo "written"
