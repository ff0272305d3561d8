#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# What a key holder would write without activation-open: for each request file, decode it, split
# it into 128-byte blocks, open each with `openssl pkeyutl` (raw RSA, no padding) and join them,
# dropping the zero padding. Prints each document.
#   sh bench/open_pipeline.sh PRIVATE-KEY FILE...
set -eu
key=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for file in "$@"; do
  rm -f "$work"/block.*
  base64 -d "$file" > "$work/sealed"
  split -b 128 -a 4 "$work/sealed" "$work/block."
  for block in "$work"/block.*; do
    openssl pkeyutl -decrypt -inkey "$key" -pkeyopt rsa_padding_mode:none -in "$block"
  done | tr -d '\000'
done
